// C# wrapper over the vorex C interface (vorex_c.h) by P/Invoke. One
// assembly serves Windows (vorex_c.dll) and Linux (libvorex_c.so, Mono or
// .NET), 64-bit and 32-bit processes alike: the 32-bit library vorexd_c is
// chosen at run time when the process's pointers are 4 bytes wide.
//
// Every operation blocks as the library's does. A failed operation throws
// VorexException with the call's own status and its text (the calling
// thread's last error of the C interface, never the process-wide text that
// other threads overwrite); the exceptions are GetResult, which returns
// null (or false) when no profile came in time, and ReadLogRecordCount,
// which returns 0 on failure as the library does.
//
// Handles are SafeHandles: every native call holds a reference on the
// handle it uses, so Dispose, from any thread and any number of times,
// frees the native session only once and only after the calls still using
// it have returned; the garbage collector cannot finalise it under a call.
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Text;

namespace Vorex
{
    /// <summary>What one call did: vorex_c_status of vorex_c.h, value for value.</summary>
    public enum Status
    {
        Ok = 0, TimedOut = 1, ShortDatagram = 2, OversizeDatagram = 3, Malformed = 4, NotConnected = 5,
        ServiceOnly = 6, NotInitialised = 7, InvalidArgument = 8, SendFailed = 9, IncompleteImage = 10,
        FileTooLarge = 11, FileReadError = 12, NotImplemented = 13, CreateServiceSocket = 14,
        CreateDataSocket = 15, BindServiceSocket = 16, BindDataSocket = 17, OpenFile = 18, CrcMismatch = 19,
        SocketTimeout = 20, BufferTooSmall = 21, OutOfMemory = 256, SocketLayer = 257, Internal = 258
    }

    /// <summary>A failed library operation: the call's own Status and its text.</summary>
    public class VorexException : Exception
    {
        public VorexException(string operation, string libraryText)
            : this(operation, Status.Internal, libraryText) { }

        public VorexException(string operation, Status status, string libraryText)
            : base(operation + " failed: " + libraryText)
        {
            Operation = operation;
            Status = status;
            LibraryText = libraryText;
        }

        public string Operation { get; private set; }
        /// <summary>The failed call's status, from the calling thread's last error.</summary>
        public Status Status { get; private set; }
        public string LibraryText { get; private set; }
    }

    /// <summary>The parameter groups, in the block's order.</summary>
    public enum Group
    {
        General, Sysmon, Tavikcompat, Sensor, Roi, Network, Stream, ImageProcessing, Laser, Inputs, Outputs
    }

    /// <summary>One profile: the 64-byte header as sent, the decoded points and the time it reached the host.
    /// new Profile() has arrays of the largest profile's size for Session.GetResult(Profile), which refills
    /// them without allocating: then X, Z and RawValues hold PointCount and RawCount valid entries. A profile
    /// from Session.GetResult() has arrays of exactly its own size.</summary>
    public sealed class Profile
    {
        /// <summary>A profile to receive into again and again.</summary>
        public Profile() : this(Native.MaxPoints, Native.MaxPoints)
        {
            Interleaved = new double[2 * Native.MaxPoints];
        }

        internal Profile(int points, int rawValues)
        {
            Header = new byte[Native.ProfileHeaderSize];
            X = new double[points];
            Z = new double[points];
            RawValues = new ushort[rawValues];
        }

        public byte[] Header { get; private set; }
        public int DataType { get { return Header[0]; } }
        public double[] X { get; private set; }
        public double[] Z { get; private set; }
        /// <summary>The raw sample of every point index for the single-value types 16 and 18; none for 17 and 19.</summary>
        public ushort[] RawValues { get; private set; }
        public int PointCount { get; internal set; }
        public int RawCount { get; internal set; }
        /// <summary>When the profile's datagram reached the host: nanoseconds since the Unix epoch (the kernel's
        /// receive time on Linux, the time the receive returned on Windows).</summary>
        public long ReceivedNs { get { return receivedNs; } }
        public DateTime ReceivedUtc { get { return UnixEpoch.AddTicks(receivedNs / 100); } }

        static readonly DateTime UnixEpoch = new DateTime(1970, 1, 1, 0, 0, 0, DateTimeKind.Utc);
        // The native call writes x, z pairs here; X and Z are filled from them.
        internal readonly double[] Interleaved;
        internal long receivedNs;
    }

    /// <summary>A native session handle (vorex_c_open, vorex_c_share), freed once, after its last call.</summary>
    internal sealed class SessionHandle : SafeHandle
    {
        SessionHandle() : base(IntPtr.Zero, true) { }
        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }
        protected override bool ReleaseHandle()
        {
            Native.vorex_c_free_session(handle);
            return true;
        }
    }

    /// <summary>A native list of sessions (vorex_c_search).</summary>
    internal sealed class ListHandle : SafeHandle
    {
        ListHandle() : base(IntPtr.Zero, true) { }
        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }
        protected override bool ReleaseHandle()
        {
            Native.vorex_c_free_list(handle);
            return true;
        }
    }

    internal static class Native
    {
        internal const int DeviceInfoSize = 524;
        internal const int UserParamsSize = 1400;
        internal const int ProfileHeaderSize = 64;
        internal const int LogRecordSize = 136;
        internal const int ImageSize = 316224;
        internal const int MaxPoints = 1296;

        /// <summary>The process's own width decides which library serves it.</summary>
        internal static readonly bool Wide = IntPtr.Size == 8;
        internal static string LibraryName { get { return Wide ? N64.Library : N32.Library; } }

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void ProgressFn(ulong done, ulong total, IntPtr context);

        /// <summary>The calling thread's last error of the C interface: read right after the call, on the
        /// same thread (P/Invoke runs on the calling thread), before anything else calls the library.</summary>
        internal static Status LastStatus() { return (Status)vorex_c_last_error(); }

        internal static VorexException LastError(string operation)
        {
            Status status = LastStatus();
            return new VorexException(operation, status, Marshal.PtrToStringAnsi(vorex_c_last_error_text()));
        }

        internal static void Check(int result, string operation)
        {
            if (result == 0) throw LastError(operation);
        }

        /// <summary>A path as the C interface takes it: UTF-8, NUL-terminated.</summary>
        internal static byte[] Utf8Path(string path)
        {
            if (path == null) throw new ArgumentNullException("path");
            byte[] text = new byte[Encoding.UTF8.GetByteCount(path) + 1];
            Encoding.UTF8.GetBytes(path, 0, path.Length, text, 0);
            return text;
        }

        // The same declarations twice, for the two libraries; Native's members below pick one.
        internal static class N64
        {
            internal const string Library = "vorex_c";
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int vorex_c_init();
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern void vorex_c_cleanup();
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern uint vorex_c_version();
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern uint vorex_c_interface_version();
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int vorex_c_last_error();
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern IntPtr vorex_c_last_error_text();
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern IntPtr vorex_c_status_text(int status);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern ListHandle vorex_c_search(out int done);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern UIntPtr vorex_c_list_count(ListHandle list);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern IntPtr vorex_c_list_session(ListHandle list, UIntPtr index);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern void vorex_c_free_list(IntPtr list);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern SessionHandle vorex_c_open(byte[] info, ushort firstCounter);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern SessionHandle vorex_c_share(IntPtr session);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern void vorex_c_free_session(IntPtr session);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int vorex_c_connect(SessionHandle session);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int vorex_c_connect_service_only(SessionHandle session);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern void vorex_c_disconnect(SessionHandle session);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern IntPtr vorex_c_info(SessionHandle session);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern IntPtr vorex_c_error_msg(SessionHandle session);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int vorex_c_get_cached_params(SessionHandle session, [Out] byte[] block);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int vorex_c_set_cached_params(SessionHandle session, byte[] block);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int vorex_c_read_params(SessionHandle session, [Out] byte[] block);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int vorex_c_write_params(SessionHandle session, byte[] block);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int vorex_c_flush_params(SessionHandle session);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int vorex_c_reset_params(SessionHandle session);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int vorex_c_reboot(SessionHandle session);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern UIntPtr vorex_c_group_size(int group);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int vorex_c_read_group(SessionHandle session, int group, [Out] byte[] record, UIntPtr size);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int vorex_c_write_group(SessionHandle session, int group, byte[] record, UIntPtr size);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int vorex_c_get_result_stamped(SessionHandle session, [Out] byte[] header, [Out] double[] points, UIntPtr pointCapacity, out UIntPtr pointCount, [Out] ushort[] rawValues, UIntPtr rawCapacity, out UIntPtr rawCount, ref long receivedNs);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int vorex_c_get_image(SessionHandle session, [Out] byte[] image, UIntPtr size);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int vorex_c_write_firmware_image(SessionHandle session, byte[] utf8Path, ProgressFn progress, IntPtr context);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int vorex_c_flush_firmware_image(SessionHandle session);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int vorex_c_read_firmware_checksum(SessionHandle session, out ushort checksum);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int vorex_c_firmware_file_checksum(byte[] utf8Path, out ushort checksum);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int vorex_c_read_log(SessionHandle session, uint index, [Out] byte[] records, int count);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern uint vorex_c_read_log_record_count(SessionHandle session);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int vorex_c_read_log_record_count_checked(SessionHandle session, out uint count);
        }

        internal static class N32
        {
            internal const string Library = "vorexd_c";
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int vorex_c_init();
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern void vorex_c_cleanup();
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern uint vorex_c_version();
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern uint vorex_c_interface_version();
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int vorex_c_last_error();
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern IntPtr vorex_c_last_error_text();
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern IntPtr vorex_c_status_text(int status);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern ListHandle vorex_c_search(out int done);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern UIntPtr vorex_c_list_count(ListHandle list);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern IntPtr vorex_c_list_session(ListHandle list, UIntPtr index);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern void vorex_c_free_list(IntPtr list);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern SessionHandle vorex_c_open(byte[] info, ushort firstCounter);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern SessionHandle vorex_c_share(IntPtr session);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern void vorex_c_free_session(IntPtr session);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int vorex_c_connect(SessionHandle session);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int vorex_c_connect_service_only(SessionHandle session);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern void vorex_c_disconnect(SessionHandle session);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern IntPtr vorex_c_info(SessionHandle session);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern IntPtr vorex_c_error_msg(SessionHandle session);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int vorex_c_get_cached_params(SessionHandle session, [Out] byte[] block);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int vorex_c_set_cached_params(SessionHandle session, byte[] block);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int vorex_c_read_params(SessionHandle session, [Out] byte[] block);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int vorex_c_write_params(SessionHandle session, byte[] block);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int vorex_c_flush_params(SessionHandle session);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int vorex_c_reset_params(SessionHandle session);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int vorex_c_reboot(SessionHandle session);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern UIntPtr vorex_c_group_size(int group);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int vorex_c_read_group(SessionHandle session, int group, [Out] byte[] record, UIntPtr size);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int vorex_c_write_group(SessionHandle session, int group, byte[] record, UIntPtr size);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int vorex_c_get_result_stamped(SessionHandle session, [Out] byte[] header, [Out] double[] points, UIntPtr pointCapacity, out UIntPtr pointCount, [Out] ushort[] rawValues, UIntPtr rawCapacity, out UIntPtr rawCount, ref long receivedNs);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int vorex_c_get_image(SessionHandle session, [Out] byte[] image, UIntPtr size);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int vorex_c_write_firmware_image(SessionHandle session, byte[] utf8Path, ProgressFn progress, IntPtr context);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int vorex_c_flush_firmware_image(SessionHandle session);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int vorex_c_read_firmware_checksum(SessionHandle session, out ushort checksum);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int vorex_c_firmware_file_checksum(byte[] utf8Path, out ushort checksum);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int vorex_c_read_log(SessionHandle session, uint index, [Out] byte[] records, int count);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern uint vorex_c_read_log_record_count(SessionHandle session);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int vorex_c_read_log_record_count_checked(SessionHandle session, out uint count);
        }

        internal static int vorex_c_init() { return Wide ? N64.vorex_c_init() : N32.vorex_c_init(); }
        internal static void vorex_c_cleanup() { if (Wide) N64.vorex_c_cleanup(); else N32.vorex_c_cleanup(); }
        internal static uint vorex_c_version() { return Wide ? N64.vorex_c_version() : N32.vorex_c_version(); }
        internal static uint vorex_c_interface_version() { return Wide ? N64.vorex_c_interface_version() : N32.vorex_c_interface_version(); }
        internal static int vorex_c_last_error() { return Wide ? N64.vorex_c_last_error() : N32.vorex_c_last_error(); }
        internal static IntPtr vorex_c_last_error_text() { return Wide ? N64.vorex_c_last_error_text() : N32.vorex_c_last_error_text(); }
        internal static IntPtr vorex_c_status_text(int status) { return Wide ? N64.vorex_c_status_text(status) : N32.vorex_c_status_text(status); }
        internal static ListHandle vorex_c_search(out int done) { return Wide ? N64.vorex_c_search(out done) : N32.vorex_c_search(out done); }
        internal static UIntPtr vorex_c_list_count(ListHandle list) { return Wide ? N64.vorex_c_list_count(list) : N32.vorex_c_list_count(list); }
        internal static IntPtr vorex_c_list_session(ListHandle list, UIntPtr index) { return Wide ? N64.vorex_c_list_session(list, index) : N32.vorex_c_list_session(list, index); }
        internal static void vorex_c_free_list(IntPtr list) { if (Wide) N64.vorex_c_free_list(list); else N32.vorex_c_free_list(list); }
        internal static SessionHandle vorex_c_open(byte[] info, ushort firstCounter) { return Wide ? N64.vorex_c_open(info, firstCounter) : N32.vorex_c_open(info, firstCounter); }
        internal static SessionHandle vorex_c_share(IntPtr session) { return Wide ? N64.vorex_c_share(session) : N32.vorex_c_share(session); }
        internal static void vorex_c_free_session(IntPtr session) { if (Wide) N64.vorex_c_free_session(session); else N32.vorex_c_free_session(session); }
        internal static int vorex_c_connect(SessionHandle session) { return Wide ? N64.vorex_c_connect(session) : N32.vorex_c_connect(session); }
        internal static int vorex_c_connect_service_only(SessionHandle session) { return Wide ? N64.vorex_c_connect_service_only(session) : N32.vorex_c_connect_service_only(session); }
        internal static void vorex_c_disconnect(SessionHandle session) { if (Wide) N64.vorex_c_disconnect(session); else N32.vorex_c_disconnect(session); }
        internal static IntPtr vorex_c_info(SessionHandle session) { return Wide ? N64.vorex_c_info(session) : N32.vorex_c_info(session); }
        internal static IntPtr vorex_c_error_msg(SessionHandle session) { return Wide ? N64.vorex_c_error_msg(session) : N32.vorex_c_error_msg(session); }
        internal static int vorex_c_get_cached_params(SessionHandle session, byte[] block) { return Wide ? N64.vorex_c_get_cached_params(session, block) : N32.vorex_c_get_cached_params(session, block); }
        internal static int vorex_c_set_cached_params(SessionHandle session, byte[] block) { return Wide ? N64.vorex_c_set_cached_params(session, block) : N32.vorex_c_set_cached_params(session, block); }
        internal static int vorex_c_read_params(SessionHandle session, byte[] block) { return Wide ? N64.vorex_c_read_params(session, block) : N32.vorex_c_read_params(session, block); }
        internal static int vorex_c_write_params(SessionHandle session, byte[] block) { return Wide ? N64.vorex_c_write_params(session, block) : N32.vorex_c_write_params(session, block); }
        internal static int vorex_c_flush_params(SessionHandle session) { return Wide ? N64.vorex_c_flush_params(session) : N32.vorex_c_flush_params(session); }
        internal static int vorex_c_reset_params(SessionHandle session) { return Wide ? N64.vorex_c_reset_params(session) : N32.vorex_c_reset_params(session); }
        internal static int vorex_c_reboot(SessionHandle session) { return Wide ? N64.vorex_c_reboot(session) : N32.vorex_c_reboot(session); }
        internal static UIntPtr vorex_c_group_size(int group) { return Wide ? N64.vorex_c_group_size(group) : N32.vorex_c_group_size(group); }
        internal static int vorex_c_read_group(SessionHandle session, int group, byte[] record, UIntPtr size) { return Wide ? N64.vorex_c_read_group(session, group, record, size) : N32.vorex_c_read_group(session, group, record, size); }
        internal static int vorex_c_write_group(SessionHandle session, int group, byte[] record, UIntPtr size) { return Wide ? N64.vorex_c_write_group(session, group, record, size) : N32.vorex_c_write_group(session, group, record, size); }
        internal static int vorex_c_get_result_stamped(SessionHandle session, byte[] header, double[] points, UIntPtr pointCapacity, out UIntPtr pointCount, ushort[] rawValues, UIntPtr rawCapacity, out UIntPtr rawCount, ref long receivedNs) { return Wide ? N64.vorex_c_get_result_stamped(session, header, points, pointCapacity, out pointCount, rawValues, rawCapacity, out rawCount, ref receivedNs) : N32.vorex_c_get_result_stamped(session, header, points, pointCapacity, out pointCount, rawValues, rawCapacity, out rawCount, ref receivedNs); }
        internal static int vorex_c_get_image(SessionHandle session, byte[] image, UIntPtr size) { return Wide ? N64.vorex_c_get_image(session, image, size) : N32.vorex_c_get_image(session, image, size); }
        internal static int vorex_c_write_firmware_image(SessionHandle session, byte[] utf8Path, ProgressFn progress, IntPtr context) { return Wide ? N64.vorex_c_write_firmware_image(session, utf8Path, progress, context) : N32.vorex_c_write_firmware_image(session, utf8Path, progress, context); }
        internal static int vorex_c_flush_firmware_image(SessionHandle session) { return Wide ? N64.vorex_c_flush_firmware_image(session) : N32.vorex_c_flush_firmware_image(session); }
        internal static int vorex_c_read_firmware_checksum(SessionHandle session, out ushort checksum) { return Wide ? N64.vorex_c_read_firmware_checksum(session, out checksum) : N32.vorex_c_read_firmware_checksum(session, out checksum); }
        internal static int vorex_c_firmware_file_checksum(byte[] utf8Path, out ushort checksum) { return Wide ? N64.vorex_c_firmware_file_checksum(utf8Path, out checksum) : N32.vorex_c_firmware_file_checksum(utf8Path, out checksum); }
        internal static int vorex_c_read_log(SessionHandle session, uint index, byte[] records, int count) { return Wide ? N64.vorex_c_read_log(session, index, records, count) : N32.vorex_c_read_log(session, index, records, count); }
        internal static uint vorex_c_read_log_record_count(SessionHandle session) { return Wide ? N64.vorex_c_read_log_record_count(session) : N32.vorex_c_read_log_record_count(session); }
        internal static int vorex_c_read_log_record_count_checked(SessionHandle session, out uint count) { return Wide ? N64.vorex_c_read_log_record_count_checked(session, out count) : N32.vorex_c_read_log_record_count_checked(session, out count); }
    }

    /// <summary>The library's lifetime and discovery.</summary>
    public static class Library
    {
        /// <summary>Starts the library; throws when the socket layer did not start.</summary>
        public static void Init() { Native.Check(Native.vorex_c_init(), "init"); }

        public static void Cleanup() { Native.vorex_c_cleanup(); }

        public static uint Version { get { return Native.vorex_c_version(); } }

        /// <summary>The C interface's version, 0xMMmmpp.</summary>
        public static uint InterfaceVersion { get { return Native.vorex_c_interface_version(); } }

        /// <summary>The native library this process loads: vorex_c, or vorexd_c in a 32-bit process.</summary>
        public static string NativeLibrary { get { return Native.LibraryName; } }

        /// <summary>The checksum an upload of the file makes, computed without a sensor.</summary>
        public static ushort FirmwareFileChecksum(string path)
        {
            ushort checksum;
            Native.Check(Native.vorex_c_firmware_file_checksum(Native.Utf8Path(path), out checksum), "firmware_file_checksum");
            return checksum;
        }

        /// <summary>The fixed text of a status.</summary>
        public static string StatusText(Status status) { return Marshal.PtrToStringAnsi(Native.vorex_c_status_text((int)status)); }

        /// <summary>One disconnected session per sensor that answered, in the order found.</summary>
        public static Session[] Search()
        {
            int done;
            using (ListHandle list = Native.vorex_c_search(out done))
            {
                if (list.IsInvalid) throw Native.LastError("search");
                int count = (int)Native.vorex_c_list_count(list);
                var sessions = new Session[count];
                // Each session gets a handle of its own, so it outlives the list.
                for (int i = 0; i < count; ++i)
                    sessions[i] = new Session(Native.vorex_c_share(Native.vorex_c_list_session(list, (UIntPtr)i)), "search");
                return sessions;
            }
        }
    }

    /// <summary>A session with one sensor. Dispose (idempotent, from any thread) frees its handle once the
    /// calls still using it have returned; the sockets close with the session's last handle.</summary>
    public sealed class Session : IDisposable
    {
        readonly SessionHandle handle;
        readonly byte[] deviceInfo;
        // Interleaved points of GetResult(), one per thread: a profile then costs only its own arrays.
        [ThreadStatic] static Profile scratch;

        internal Session(SessionHandle handle, string operation)
        {
            if (handle.IsInvalid) throw Native.LastError(operation);
            this.handle = handle;
            // The record never changes for a session: read once, under a reference on the handle.
            deviceInfo = new byte[Native.DeviceInfoSize];
            bool added = false;
            try
            {
                handle.DangerousAddRef(ref added);
                Marshal.Copy(Native.vorex_c_info(handle), deviceInfo, 0, deviceInfo.Length);
            }
            finally
            {
                if (added) handle.DangerousRelease();
            }
        }

        /// <summary>A session for the sensor a 524-byte device record (kept from an earlier search) describes.</summary>
        public Session(byte[] deviceInfo, ushort firstCounter)
            : this(Native.vorex_c_open(CheckSize(deviceInfo, Native.DeviceInfoSize, "deviceInfo"), firstCounter), "open") { }

        public void Dispose() { handle.Dispose(); }

        SessionHandle Handle
        {
            get
            {
                if (handle.IsClosed) throw new ObjectDisposedException("Vorex.Session");
                return handle;
            }
        }

        static byte[] CheckSize(byte[] data, int size, string name)
        {
            if (data == null) throw new ArgumentNullException(name);
            if (data.Length < size) throw new ArgumentException(name + " needs " + size + " bytes", name);
            return data;
        }

        static void Check(int result, string operation) { Native.Check(result, operation); }

        /// <summary>More tries of a read that changes nothing on the sensor (ReadParams, ReadGroup, ReadLog,
        /// GetImage, ReadFirmwareChecksum) when a datagram was lost on the way; 3 by default. Writes, flushes,
        /// reboot and firmware are never retried.</summary>
        public int Retries
        {
            get { return retries; }
            set
            {
                if (value < 0) throw new ArgumentOutOfRangeException("value");
                retries = value;
            }
        }
        int retries = 3;

        // A read, asked again while it failed only because a datagram was lost on the way (the status
        // is read on this thread right after each try, and stays the last one's).
        bool Tries(Func<int> read)
        {
            for (int tried = 0; ; ++tried)
            {
                if (read() != 0) return true;
                Status why = Native.LastStatus();
                bool lost = why == Status.TimedOut || why == Status.IncompleteImage || why == Status.SendFailed;
                if (!lost || tried >= retries) return false;
            }
        }

        void Read(Func<int> read, string operation)
        {
            if (!Tries(read)) throw Native.LastError(operation);
        }

        /// <summary>The calling thread's last error text (static; never "No error" after a failure).</summary>
        public string ErrorMessage { get { return Marshal.PtrToStringAnsi(Native.vorex_c_error_msg(Handle)); } }

        /// <summary>The session's 524-byte device record.</summary>
        public byte[] DeviceInfo { get { return (byte[])deviceInfo.Clone(); } }

        public uint Serial { get { return BitConverter.ToUInt32(deviceInfo, 66); } }

        /// <summary>The sensor's IPv4 address, dotted.</summary>
        public string Address { get { return deviceInfo[140] + "." + deviceInfo[141] + "." + deviceInfo[142] + "." + deviceInfo[143]; } }

        /// <summary>A copy of the session's cached 1400-byte parameter block; setting it copies into the cache only
        /// (WriteParams(null) then sends it).</summary>
        public byte[] CachedParams
        {
            get
            {
                var block = new byte[Native.UserParamsSize];
                Check(Native.vorex_c_get_cached_params(Handle, block), "get_cached_params");
                return block;
            }
            set { Check(Native.vorex_c_set_cached_params(Handle, CheckSize(value, Native.UserParamsSize, "value")), "set_cached_params"); }
        }

        public void Connect() { Check(Native.vorex_c_connect(Handle), "connect"); }
        /// <summary>Opens the service socket only: parameters, image, log, firmware and reboot beside another
        /// program that holds the data port; GetResult then throws with Status.ServiceOnly.</summary>
        public void ConnectServiceOnly() { Check(Native.vorex_c_connect_service_only(Handle), "connect"); }
        public void Disconnect() { Native.vorex_c_disconnect(Handle); }

        /// <summary>Reads the whole block from the sensor (into the cache too).</summary>
        public byte[] ReadParams()
        {
            var block = new byte[Native.UserParamsSize];
            Read(() => Native.vorex_c_read_params(Handle, block), "read_params");
            return block;
        }

        /// <summary>Writes the block (null: the cache as it is).</summary>
        public void WriteParams(byte[] block)
        {
            Check(Native.vorex_c_write_params(Handle, block == null ? null : CheckSize(block, Native.UserParamsSize, "block")), "write_params");
        }

        public void FlushParams() { Check(Native.vorex_c_flush_params(Handle), "flush_params"); }
        public void ResetParams() { Check(Native.vorex_c_reset_params(Handle), "reset_params"); }
        public void Reboot() { Check(Native.vorex_c_reboot(Handle), "reboot"); }

        public static int GroupSize(Group group) { return (int)Native.vorex_c_group_size((int)group); }

        public byte[] ReadGroup(Group group)
        {
            var record = new byte[GroupSize(group)];
            Read(() => Native.vorex_c_read_group(Handle, (int)group, record, (UIntPtr)record.Length), "read " + group);
            return record;
        }

        public void WriteGroup(Group group, byte[] record)
        {
            if (record == null) throw new ArgumentNullException("record");
            Check(Native.vorex_c_write_group(Handle, (int)group, record, (UIntPtr)record.Length), "write " + group);
        }

        /// <summary>Takes the next profile into `profile` (made with new Profile(), reused from call to call):
        /// decoded straight into its arrays, with its receive time, allocating nothing. False when none came
        /// within the receive timeout, or what came cannot be a profile (shorter than a header, longer than any),
        /// decided from this call's own status; a malformed datagram or a failure of the session throws.</summary>
        public bool GetResult(Profile profile)
        {
            if (profile == null) throw new ArgumentNullException("profile");
            if (profile.Interleaved == null) throw new ArgumentException("a profile made with new Profile()", "profile");
            UIntPtr pointCount, rawCount;
            if (Native.vorex_c_get_result_stamped(Handle, profile.Header, profile.Interleaved, (UIntPtr)Native.MaxPoints,
                                                  out pointCount, profile.RawValues, (UIntPtr)profile.RawValues.Length,
                                                  out rawCount, ref profile.receivedNs) == 0)
            {
                Status status = Native.LastStatus();
                if (status == Status.TimedOut || status == Status.ShortDatagram || status == Status.OversizeDatagram)
                    return false;
                throw Native.LastError("get_result");
            }
            int n = (int)pointCount;
            double[] points = profile.Interleaved, x = profile.X, z = profile.Z;
            for (int i = 0; i < n; ++i)
            {
                x[i] = points[2 * i];
                z[i] = points[2 * i + 1];
            }
            profile.PointCount = n;
            profile.RawCount = (int)rawCount;
            return true;
        }

        /// <summary>The next profile in arrays of its own size, or null when none came within the receive timeout
        /// (see GetResult(Profile), which allocates nothing).</summary>
        public Profile GetResult()
        {
            Profile taken = scratch ?? (scratch = new Profile());
            if (!GetResult(taken)) return null;
            var profile = new Profile(taken.PointCount, taken.RawCount);
            Buffer.BlockCopy(taken.Header, 0, profile.Header, 0, Native.ProfileHeaderSize);
            Array.Copy(taken.X, profile.X, taken.PointCount);
            Array.Copy(taken.Z, profile.Z, taken.PointCount);
            Array.Copy(taken.RawValues, profile.RawValues, taken.RawCount);
            profile.PointCount = taken.PointCount;
            profile.RawCount = taken.RawCount;
            profile.receivedNs = taken.receivedNs;
            return profile;
        }

        /// <summary>The sensor's 316224-byte image.</summary>
        public byte[] GetImage()
        {
            var image = new byte[Native.ImageSize];
            Read(() => Native.vorex_c_get_image(Handle, image, (UIntPtr)image.Length), "get_image");
            return image;
        }

        /// <summary>Uploads a firmware file (any path: it crosses as UTF-8); progress, when given, gets (bytes
        /// answered, file size).</summary>
        public void WriteFirmwareImage(string path, Action<ulong, ulong> progress = null)
        {
            byte[] utf8 = Native.Utf8Path(path);
            Exception thrown = null;
            Native.ProgressFn report = null;
            if (progress != null)
            {
                // An exception must not unwind through the library: kept, and thrown once it returned.
                report = (done, total, context) =>
                {
                    if (thrown != null) return;
                    try { progress(done, total); }
                    catch (Exception e) { thrown = e; }
                };
            }
            int result = Native.vorex_c_write_firmware_image(Handle, utf8, report, IntPtr.Zero);
            GC.KeepAlive(report);
            if (thrown != null) throw thrown;
            Check(result, "write_firmware_image");
        }

        /// <summary>The sensor's checksum of the firmware image it holds now. Commit only when it equals
        /// Library.FirmwareFileChecksum(path): an upload cut short leaves a partial image.</summary>
        public ushort ReadFirmwareChecksum()
        {
            ushort checksum = 0;
            Read(() => Native.vorex_c_read_firmware_checksum(Handle, out checksum), "read_firmware_checksum");
            return checksum;
        }

        public void FlushFirmwareImage() { Check(Native.vorex_c_flush_firmware_image(Handle), "flush_firmware_image"); }

        /// <summary>count (1..240) log records from index on, 136 bytes each.</summary>
        public byte[][] ReadLog(uint index, int count)
        {
            if (count < 1) throw new ArgumentOutOfRangeException("count");
            var all = new byte[count * Native.LogRecordSize];
            Read(() => Native.vorex_c_read_log(Handle, index, all, count), "read_log");
            var records = new List<byte[]>(count);
            for (int i = 0; i < count; ++i)
            {
                var r = new byte[Native.LogRecordSize];
                Array.Copy(all, i * Native.LogRecordSize, r, 0, r.Length);
                records.Add(r);
            }
            return records.ToArray();
        }

        /// <summary>The number of records in the sensor's log; 0 on failure, as the library returns it.</summary>
        public uint ReadLogRecordCount()
        {
            uint count;
            return TryReadLogRecordCount(out count) ? count : 0;
        }

        /// <summary>The number of records in the sensor's log, with failure told apart from an empty log.</summary>
        public bool TryReadLogRecordCount(out uint count)
        {
            uint n = 0;
            bool read = Tries(() => Native.vorex_c_read_log_record_count_checked(Handle, out n));
            count = n;
            return read;
        }
    }
}
