// The service's contract as a .NET peer sees it: same type, member and assembly names as the
// helper's C++ mapping, so that the interoperability tests exercise real binding.
using System;
using System.Collections;
using System.Reflection;

[assembly: AssemblyVersion("1.0.0.0")]

namespace KESTA.Library.AutoUpdates
{
    public enum AutoUpdateCommands { None = 0, Download = 1, Delete = 2, Run = 3, RunOnExit = 4, RunOnceRegistry = 5, Exit = 6, RestartMachine = 7 }

    [Serializable]
    public class FileInformation
    {
        private string _relativePath;
        private string _version;
        private DateTime _lastModifiedUTC;
        [NonSerialized] private string _fileExtension;
        [NonSerialized] private string _hashName;

        public FileInformation() {}
        public FileInformation(string relativePath, string version, DateTime lastModifiedUTC)
        {
            _relativePath = relativePath;
            _version = version;
            _lastModifiedUTC = lastModifiedUTC;
            _hashName = relativePath == null ? null : relativePath.ToLowerInvariant();
            _fileExtension = null;
        }
        public string RelativePath { get { return _relativePath; } }
        public string Version { get { return _version; } }
        public DateTime LastModifiedUTC { get { return _lastModifiedUTC; } }
        public override string ToString()
        {
            return (_relativePath == null ? "<null>" : _relativePath) + "|" + (_version == null ? "<null>" : _version) +
                "|" + _lastModifiedUTC.Ticks + "|" + _lastModifiedUTC.Kind;
        }
    }

    [Serializable]
    public class FileInformationCollection : CollectionBase
    {
        public int Add(FileInformation f) { return List.Add(f); }
        public FileInformation this[int i] { get { return (FileInformation)List[i]; } }
    }

    [Serializable]
    public class UpdateInstruction
    {
        private AutoUpdateCommands _command;
        private FileInformation _fileInfo;
        private string _runArguments;

        public UpdateInstruction() {}
        public UpdateInstruction(AutoUpdateCommands command, FileInformation fileInfo, string runArguments)
        {
            _command = command;
            _fileInfo = fileInfo;
            _runArguments = runArguments;
        }
        public override string ToString()
        {
            return _command + "|" + (_fileInfo == null ? "<null>" : _fileInfo.ToString()) + "|" +
                (_runArguments == null ? "<null>" : _runArguments);
        }
    }

    [Serializable]
    public class UpdateInstructionCollection : CollectionBase
    {
        public int Add(UpdateInstruction u) { return List.Add(u); }
        public UpdateInstruction this[int i] { get { return (UpdateInstruction)List[i]; } }
    }

    public interface IUpdateService
    {
        string OpenSession(string token);
        string OpenSession(string token, string clientId);
        byte[] Ping(byte[] data);
        UpdateInstructionCollection CheckForUpdates(string sessionId, FileInformationCollection files);
        UpdateInstructionCollection CheckForUpdates(string sessionId, FileInformationCollection files, bool fullRefresh);
        byte[] DownloadFile(string sessionId, FileInformation file);
        byte[] DownloadFile(string sessionId, FileInformation file, long startIndex, long length);
        void CloseSession(string sessionId);
    }
}
