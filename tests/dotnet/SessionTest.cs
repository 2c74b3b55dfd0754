// The C# wrapper end to end under Mono, beside vorex-sim in a private
// network (tests/c_interface_tests.cmake): discovery, a group, profiles
// into reused arrays with their receive times, the image, firmware with
// progress from a non-ASCII path, the log, the call's own status in the
// exceptions, and handles that Dispose on several threads, or during a
// call, frees once and after the call (run with an ASan build of the C
// library too, where a double free or a use after free aborts).
using System;
using System.IO;
using System.Linq;
using System.Net;
using System.Net.Sockets;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Threading;
using Vorex;

static class SessionTest
{
    static int failures;

    static void Expect(bool condition, string what)
    {
        if (condition) return;
        Console.WriteLine("FAILED: " + what);
        ++failures;
    }

    static void ExpectThrows(Action call, string text, string what)
    {
        try
        {
            call();
            Expect(false, what + ": no exception");
        }
        catch (VorexException e)
        {
            Expect(e.LibraryText == text && e.Message.EndsWith(text), what + ": " + e.Message);
        }
    }

    // A session for the same sensor whose data port nothing sends to: GetResult finds nothing, and says
    // so by its own status (null) while another thread's calls fail all along.
    static void EmptyResultIsNullWhileAnotherThreadFails(Session sensor)
    {
        byte[] record = sensor.DeviceInfo;
        ushort port = (ushort)(BitConverter.ToUInt16(record, 156) + 1);
        record[156] = (byte)port;
        record[157] = (byte)(port >> 8);
        using (var silent = new Session(record, 0))
        {
            silent.Connect();
            int failures = 0;
            bool stop = false, wrongStatus = false;
            var failing = new Thread(() =>
            {
                while (!Volatile.Read(ref stop))
                {
                    try { sensor.ResetParams(); }
                    catch (VorexException e) { if (e.Status != Status.NotImplemented) wrongStatus = true; }
                    Interlocked.Increment(ref failures);
                }
            });
            failing.Start();
            int empty = 0;
            try
            {
                for (int n = 0; n < 20; ++n)
                    if (silent.GetResult() == null) ++empty;
            }
            finally
            {
                Volatile.Write(ref stop, true);
                failing.Join();
            }
            Expect(empty == 20, "empty results as null: " + empty + " of 20");
            Expect(failures > 0 && !wrongStatus, "the other thread failed " + failures + " times, each NotImplemented");
        }
    }

    // A read whose reply was lost is asked again: a stand-in sensor on loopback leaves the first
    // request unanswered and answers the second, the same request under the next counter.
    static void LostReplyIsAskedAgain()
    {
        using (var standIn = new UdpClient(new IPEndPoint(IPAddress.Loopback, 0)))
        {
            int dataPort;
            using (var probe = new UdpClient(new IPEndPoint(IPAddress.Loopback, 0)))
                dataPort = ((IPEndPoint)probe.Client.LocalEndPoint).Port;
            int servicePort = ((IPEndPoint)standIn.Client.LocalEndPoint).Port;
            var record = new byte[524];
            record[140] = 127; record[143] = 1;  // 127.0.0.1
            record[144] = 255;                   // 255.0.0.0
            record[156] = (byte)dataPort; record[157] = (byte)(dataPort >> 8);
            record[160] = (byte)servicePort; record[161] = (byte)(servicePort >> 8);
            standIn.Client.ReceiveTimeout = 5000;
            using (var session = new Session(record, 0))
            {
                session.Connect();
                byte[] block = null;
                var reader = new Thread(() => block = session.ReadParams());
                reader.Start();
                var from = new IPEndPoint(IPAddress.Any, 0);
                byte[] first = standIn.Receive(ref from), second = standIn.Receive(ref from);
                var reply = new byte[14 + 1400];
                Array.Copy(second, 1, reply, 1, 11);
                reply[12] = 1400 & 0xFF; reply[13] = 1400 >> 8;
                for (int i = 0; i < 1400; ++i) reply[14 + i] = (byte)(i % 249);
                standIn.Send(reply, reply.Length, from);
                reader.Join(10000);
                Expect(block != null && block[1399] == 1399 % 249, "the second request's reply read");
                Expect(BitConverter.ToUInt16(second, 8) == BitConverter.ToUInt16(first, 8) + 1 &&
                       Convert.ToBase64String(first, 10, 4) == Convert.ToBase64String(second, 10, 4),
                       "the same request under the next counter");
            }
        }
    }

    // One assembly for both widths: the two declaration sets agree, and this process loads its own width's.
    static void NativeLibraryByBitness()
    {
        Assembly wrapper = typeof(Session).Assembly;
        Func<string, string[]> signatures = name => wrapper.GetType(name, true)
            .GetMethods(BindingFlags.Static | BindingFlags.NonPublic)
            .Where(m => m.GetCustomAttributes(typeof(DllImportAttribute), false).Length == 1)
            .Select(m => m.ToString()).OrderBy(t => t).ToArray();
        string[] wide = signatures("Vorex.Native+N64"), narrow = signatures("Vorex.Native+N32");
        Expect(wide.Length > 30 && wide.SequenceEqual(narrow), "both widths declare the same " + wide.Length + " functions");
        Expect(Library.NativeLibrary == (IntPtr.Size == 8 ? "vorex_c" : "vorexd_c"), "library " + Library.NativeLibrary);
        Expect(Library.InterfaceVersion >> 16 == 1, "interface version 0x" + Library.InterfaceVersion.ToString("x6"));
        foreach (Status status in Enum.GetValues(typeof(Status)))
            Expect(Library.StatusText(status) != "Unknown status", "the library knows Status." + status);
        Expect(Library.StatusText(Status.Malformed) == "Malformed packet", "Status.Malformed's text");
    }

    // Receiving into one Profile again and again allocates nothing per profile, and each carries its time.
    static void ProfilesIntoReusedArrays(Session sensor)
    {
        var profile = new Profile();
        long before = DateTime.UtcNow.Ticks;
        int taken = 0;
        for (int tries = 0; taken < 5 && tries < 100; ++tries)
            if (sensor.GetResult(profile)) ++taken;
        Expect(taken == 5, "five profiles into one Profile: " + taken);
        Expect(profile.PointCount > 0 && profile.DataType >= 16 && profile.DataType <= 19, "profile: " + profile.PointCount + " points");
        long received = profile.ReceivedUtc.Ticks;
        Expect(received >= before - TimeSpan.TicksPerSecond && received <= DateTime.UtcNow.Ticks,
               "received " + profile.ReceivedUtc.ToString("o"));

        const int Profiles = 200;
        long allocated = GC.GetAllocatedBytesForCurrentThread();
        for (int n = 0; n < Profiles; )
            if (sensor.GetResult(profile)) ++n;
        long reused = (GC.GetAllocatedBytesForCurrentThread() - allocated) / Profiles;
        allocated = GC.GetAllocatedBytesForCurrentThread();
        for (int n = 0; n < Profiles; )
            if (sensor.GetResult() != null) ++n;
        long fresh = (GC.GetAllocatedBytesForCurrentThread() - allocated) / Profiles;
        Console.WriteLine("GetResult allocations per profile: " + reused + " bytes into a reused Profile, " + fresh +
                          " bytes for a new one (" + profile.PointCount + " points, type " + profile.DataType + ")");
        Expect(reused == 0, "GetResult(Profile) allocated " + reused + " bytes per profile");
    }

    // Two threads dispose one session at once while a third is inside a call of it: the call ends as calls
    // end, the native session is freed once, after it, and every later call refuses.
    static void DisposeFromAnyThreadDuringACall(byte[] record)
    {
        ushort port = (ushort)(BitConverter.ToUInt16(record, 156) + 2);
        record[156] = (byte)port;
        record[157] = (byte)(port >> 8);
        var session = new Session(record, 0);
        session.Connect();
        Exception inCall = null;
        int calls = 0;
        var started = new ManualResetEvent(false);
        var receiving = new Thread(() =>
        {
            try
            {
                var profile = new Profile();
                started.Set();
                while (true)
                {
                    session.GetResult(profile);
                    ++calls;
                }
            }
            catch (Exception e) { inCall = e; }
        });
        receiving.Start();
        started.WaitOne();
        Thread.Sleep(150);  // inside a 100 ms wait, or between two
        var disposers = new Thread[2];
        for (int i = 0; i < disposers.Length; ++i) (disposers[i] = new Thread(session.Dispose)).Start();
        foreach (Thread t in disposers) t.Join();
        session.Dispose();
        receiving.Join();
        Expect(inCall is ObjectDisposedException, "after " + calls + " calls: " + inCall);
        bool refused = false;
        try { session.Connect(); }
        catch (ObjectDisposedException) { refused = true; }
        Expect(refused, "a disposed session refuses");
    }

    static int Main()
    {
        NativeLibraryByBitness();
        Library.Init();
        LostReplyIsAskedAgain();
        Expect(Library.Version == 0x13041600u, "version");
        Session[] found = Library.Search();
        Expect(found.Length == 1, "one sensor, found " + found.Length);
        if (found.Length != 1) return 1;
        using (Session sensor = found[0])
        {
            Expect(sensor.Serial == 4242 && sensor.Address == "198.18.9.50", "record: " + sensor.Serial + " " + sensor.Address);
            try { sensor.ReadGroup(Group.Laser); }
            catch (VorexException e)
            {
                Expect(e.Status == Status.NotConnected && e.LibraryText == "Not connected", "before connect: " + e.Message);
            }
            sensor.Connect();
            ProfilesIntoReusedArrays(sensor);

            byte[] laser = sensor.ReadGroup(Group.Laser);
            Expect(laser.Length == 36, "laser group size");
            laser[0] ^= 0x5A;
            sensor.WriteGroup(Group.Laser, laser);
            byte[] again = sensor.ReadGroup(Group.Laser);
            Expect(Convert.ToBase64String(again) == Convert.ToBase64String(laser), "laser group read back");
            byte[] cache = sensor.CachedParams;
            Expect(cache[682] == laser[0], "the cache holds the group at its offset");
            Expect(Convert.ToBase64String(sensor.ReadParams(), 682, 36) == Convert.ToBase64String(laser), "block holds the group");

            Profile profile = null;
            for (int tries = 0; profile == null && tries < 50; ++tries) profile = sensor.GetResult();
            Expect(profile != null, "a profile within 50 receive timeouts");
            if (profile != null)
                Expect(profile.DataType >= 16 && profile.DataType <= 19 && profile.X.Length == profile.Z.Length && profile.X.Length > 0,
                       "profile: type " + profile.DataType + ", " + profile.X.Length + " points");

            Expect(sensor.GetImage().Length == 316224, "image");

            // Any path: it crosses as UTF-8 (UTF-16 on the Windows file system).
            string path = Path.Combine(Path.GetTempPath(), "firmw\u00e4re-\u2713-" + Guid.NewGuid().ToString("N") + ".bin");
            try
            {
                File.WriteAllBytes(path, new byte[5000]);
                ulong last = 0, size = 0;
                int calls = 0;
                sensor.WriteFirmwareImage(path, (done, total) => { ++calls; last = done; size = total; });
                Expect(calls > 0 && last == 5000 && size == 5000, "progress: " + calls + " calls, last " + last + "/" + size);
                Expect(sensor.ReadFirmwareChecksum() == Library.FirmwareFileChecksum(path), "the held image's checksum");
                sensor.FlushFirmwareImage();
                // An exception of the callback's comes out of the upload.
                bool rethrown = false;
                try { sensor.WriteFirmwareImage(path, (done, total) => { throw new InvalidOperationException("stop"); }); }
                catch (InvalidOperationException) { rethrown = true; }
                Expect(rethrown, "the callback's exception reaches the caller");
            }
            finally
            {
                File.Delete(path);
            }
            ExpectThrows(() => sensor.WriteFirmwareImage(path), "Failed to open specified file", "missing firmware file");
            ExpectThrows(() => sensor.ResetParams(), "Not implemented", "reset_params");
            try { sensor.ResetParams(); }
            catch (VorexException e) { Expect(e.Status == Status.NotImplemented, "status " + e.Status); }
            EmptyResultIsNullWhileAnotherThreadFails(sensor);
            DisposeFromAnyThreadDuringACall(sensor.DeviceInfo);

            uint count = sensor.ReadLogRecordCount();
            Expect(count > 0, "log records: " + count);
            uint checkedCount;
            Expect(sensor.TryReadLogRecordCount(out checkedCount) && checkedCount >= count, "checked log count: " + checkedCount);
            if (count > 0)
            {
                // The sensor answers with every record from the index on (at most 240).
                int wanted = (int)Math.Min(count, 240u);
                byte[][] records = sensor.ReadLog(0, wanted);
                Expect(records.Length == wanted && records[wanted - 1].Length == 136, wanted + " log records of 136 bytes");
            }
        }
        bool disposed = false;
        try { string unused = found[0].ErrorMessage; }
        catch (ObjectDisposedException) { disposed = true; }
        Expect(disposed, "a disposed session refuses");
        Library.Cleanup();
        Console.WriteLine(failures == 0 ? "dotnet: all passed" : "dotnet: " + failures + " failed");
        return failures == 0 ? 0 : 1;
    }
}
