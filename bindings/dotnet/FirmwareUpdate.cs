// Uploads a firmware file to the first sensor found and commits it, but only
// once the sensor's checksum of what it holds equals the file's: an upload
// cut short (Ctrl-C, a lost link) leaves a partial image, and committing
// that would install it. Build: mcs FirmwareUpdate.cs Vorex.cs (or csc).
// Usage: FirmwareUpdate FILE            upload, verify, commit
//        FirmwareUpdate --commit FILE   commit what an earlier run uploaded, after the same check
using System;
using Vorex;

static class FirmwareUpdate
{
    static int Main(string[] args)
    {
        bool commitOnly = args.Length == 2 && args[0] == "--commit";
        if (args.Length != 1 && !commitOnly)
        {
            Console.Error.WriteLine("usage: FirmwareUpdate [--commit] FILE");
            return 2;
        }
        string path = args[args.Length - 1];
        Library.Init();
        try
        {
            Session[] sensors = Library.Search();
            if (sensors.Length == 0)
            {
                Console.Error.WriteLine("no sensor found");
                return 1;
            }
            for (int i = 1; i < sensors.Length; ++i) sensors[i].Dispose();
            using (Session sensor = sensors[0])
            {
                sensor.Connect();
                if (!commitOnly)
                {
                    // Checks the sensor's checksum of the whole file at its end; throws when they differ.
                    sensor.WriteFirmwareImage(path, (done, total) => Console.Write("\r{0} of {1} bytes", done, total));
                    Console.WriteLine();
                }
                ushort expected = Library.FirmwareFileChecksum(path);
                ushort held = sensor.ReadFirmwareChecksum();
                if (held != expected)
                {
                    Console.Error.WriteLine("not committed: the sensor holds an image of checksum 0x{0:x4}, {1} makes 0x{2:x4}",
                                            held, path, expected);
                    return 1;
                }
                Console.WriteLine("checksum 0x{0:x4} verified; committing (can take up to ~100 s)", held);
                sensor.FlushFirmwareImage();
                Console.WriteLine("committed");
            }
            return 0;
        }
        catch (VorexException e)
        {
            Console.Error.WriteLine(e.Message);
            return 1;
        }
        finally
        {
            Library.Cleanup();
        }
    }
}
