// A stock TcpChannel client and BinaryFormatter user for the interoperability tests.
//   MonoClient.exe call URL     runs a fixed sequence of calls, one result line each
//   MonoClient.exe write FILE   writes a fixed FileInformationCollection with BinaryFormatter
//   MonoClient.exe read FILE    reads a FileInformationCollection and prints it
using System;
using System.IO;
using System.Text;
using System.Runtime.Remoting.Channels;
using System.Runtime.Remoting.Channels.Tcp;
using System.Runtime.Serialization.Formatters.Binary;
using KESTA.Library.AutoUpdates;

public static class MonoClient
{
    static FileInformationCollection Sample()
    {
        FileInformationCollection c = new FileInformationCollection();
        c.Add(new FileInformation("Corvane.exe", "1.2.3.4", new DateTime(638400000000000000L, DateTimeKind.Utc)));
        c.Add(new FileInformation("data\\caf\u00e9 \u65e5\u672c.dic", null, new DateTime(630000000000000000L, DateTimeKind.Utc)));
        c.Add(new FileInformation("Local.config", "", new DateTime(1L, DateTimeKind.Unspecified)));
        return c;
    }
    static string Hex(byte[] b)
    {
        if (b == null) return "<null>";
        StringBuilder s = new StringBuilder();
        s.Append(b.Length).Append(':');
        for (int i = 0; i < b.Length && i < 8; i++) s.Append(b[i].ToString("x2"));
        long sum = 0;
        foreach (byte x in b) sum = (sum * 31 + x) % 1000000007L;
        s.Append(':').Append(sum);
        return s.ToString();
    }
    static void Show(UpdateInstructionCollection c)
    {
        if (c == null) { Console.WriteLine("<null>"); return; }
        Console.WriteLine("count " + c.Count);
        foreach (UpdateInstruction u in c) Console.WriteLine("  " + u);
    }
    delegate void Step();
    static void Run(string name, Step step)
    {
        try { step(); }
        catch (Exception e) { Console.WriteLine(name + " threw " + e.GetType().FullName + ": " + e.Message); }
    }
    public static int Main(string[] args)
    {
        if (args[0] == "write")
        {
            using (FileStream f = File.Create(args[1])) new BinaryFormatter().Serialize(f, Sample());
            return 0;
        }
        if (args[0] == "read")
        {
            FileInformationCollection c;
            using (FileStream f = File.OpenRead(args[1])) c = (FileInformationCollection)new BinaryFormatter().Deserialize(f);
            Console.WriteLine("count " + c.Count);
            foreach (FileInformation fi in c) Console.WriteLine("  " + fi);
            return 0;
        }
        ChannelServices.RegisterChannel(new TcpClientChannel(), false);
        IUpdateService s = (IUpdateService)Activator.GetObject(typeof(IUpdateService), args[1]);
        Run("open1", delegate { Console.WriteLine("open1 " + s.OpenSession("tok")); });
        Run("open2", delegate { Console.WriteLine("open2 " + s.OpenSession("tok", "0a1b2c3d-0000-4000-8000-123456789abc")); });
        Run("open2null", delegate { Console.WriteLine("open2null " + s.OpenSession("tok", null)); });
        Run("openbad", delegate { Console.WriteLine("openbad " + s.OpenSession("bad", "x")); });
        Run("ping", delegate { Console.WriteLine("ping " + Hex(s.Ping(new byte[] { 0, 1, 2, 255 }))); });
        Run("pingempty", delegate { Console.WriteLine("pingempty " + Hex(s.Ping(new byte[0]))); });
        Run("check2", delegate { Console.Write("check2 "); Show(s.CheckForUpdates("S", Sample())); });
        Run("check3", delegate { Console.Write("check3 "); Show(s.CheckForUpdates("S", Sample(), true)); });
        Run("checkempty", delegate { Console.Write("checkempty "); Show(s.CheckForUpdates("S", new FileInformationCollection(), false)); });
        Run("dl2", delegate { Console.WriteLine("dl2 " + Hex(s.DownloadFile("S", new FileInformation("a.bin", null, DateTime.MinValue)))); });
        Run("dl4", delegate { Console.WriteLine("dl4 " + Hex(s.DownloadFile("S", new FileInformation("a.bin", null, DateTime.MinValue), 131072L, 131072L))); });
        Run("dl4end", delegate { Console.WriteLine("dl4end " + Hex(s.DownloadFile("S", new FileInformation("a.bin", null, DateTime.MinValue), 262144L, 131072L))); });
        Run("dlmissing", delegate { Console.WriteLine("dlmissing " + Hex(s.DownloadFile("S", new FileInformation("missing", null, DateTime.MinValue), 0L, 10L))); });
        Run("dldenied", delegate { Console.WriteLine("dldenied " + Hex(s.DownloadFile("S", new FileInformation("denied", null, DateTime.MinValue), 0L, 10L))); });
        Run("close", delegate { s.CloseSession("S"); Console.WriteLine("close ok"); });
        Run("closebad", delegate { s.CloseSession("bad"); Console.WriteLine("closebad ok"); });
        return 0;
    }
}
