// A stock TcpChannel server of AutoUpdate.rem for the interoperability tests. It answers with
// fixed, predictable results so the C++ side can check each one. Usage: MonoServer.exe PORT
// (0 picks a free port); prints "listening PORT" and serves until it is ended.
using System;
using System.Collections;
using System.Runtime.Remoting;
using System.Runtime.Remoting.Channels;
using System.Runtime.Remoting.Channels.Tcp;
using KESTA.Library.AutoUpdates;

public class FixtureService : MarshalByRefObject, IUpdateService
{
    public const int FileSize = 300000;

    public override object InitializeLifetimeService() { return null; }

    static string Check(string token)
    {
        if (token == "bad") throw new ApplicationException("Invalid installation token.");
        return token;
    }
    public string OpenSession(string token) { return "s1:" + Check(token); }
    public string OpenSession(string token, string clientId)
    {
        return "s2:" + Check(token) + ":" + (clientId == null ? "<null>" : clientId);
    }
    public byte[] Ping(byte[] data) { return data; }
    public UpdateInstructionCollection CheckForUpdates(string sessionId, FileInformationCollection files)
    {
        return Answer(sessionId, files, "two");
    }
    public UpdateInstructionCollection CheckForUpdates(string sessionId, FileInformationCollection files, bool fullRefresh)
    {
        return Answer(sessionId, files, fullRefresh ? "full" : "three");
    }
    static UpdateInstructionCollection Answer(string sessionId, FileInformationCollection files, string tag)
    {
        UpdateInstructionCollection result = new UpdateInstructionCollection();
        int i = 0;
        foreach (FileInformation f in files)
            result.Add(new UpdateInstruction((AutoUpdateCommands)(i++ % 8), f, tag + ":" + sessionId));
        result.Add(new UpdateInstruction(AutoUpdateCommands.Exit, null, null));
        return result;
    }
    static byte[] Content(string path, long start, long length)
    {
        if (path == "missing") return null;
        if (path == "denied") throw new UnauthorizedAccessException("Access to the requested file is denied.");
        if (start >= FileSize) return null;
        long n = Math.Min(length, FileSize - start);
        byte[] b = new byte[n];
        for (long i = 0; i < n; i++) b[i] = (byte)((start + i) % 251);
        return b;
    }
    public byte[] DownloadFile(string sessionId, FileInformation file) { return Content(file.RelativePath, 0, FileSize); }
    public byte[] DownloadFile(string sessionId, FileInformation file, long startIndex, long length)
    {
        return Content(file.RelativePath, startIndex, length);
    }
    public void CloseSession(string sessionId)
    {
        if (sessionId == "bad") throw new InvalidOperationException("Unknown session.");
    }
}

public static class MonoServer
{
    public static int Main(string[] args)
    {
        IDictionary props = new Hashtable();
        props["port"] = int.Parse(args[0]);
        props["bindTo"] = "127.0.0.1";
        props["name"] = "tcp";
        TcpServerChannel channel = new TcpServerChannel(props, null);
        ChannelServices.RegisterChannel(channel, false);
        RemotingServices.Marshal(new FixtureService(), "AutoUpdate.rem", typeof(IUpdateService));
        string uri = ((ChannelDataStore)channel.ChannelData).ChannelUris[0];
        Console.WriteLine("listening " + uri.Substring(uri.LastIndexOf(':') + 1));
        Console.Out.Flush();
        System.Threading.Thread.Sleep(System.Threading.Timeout.Infinite);
        return 0;
    }
}
