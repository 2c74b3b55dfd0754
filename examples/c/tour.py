#!/usr/bin/env python3
"""The C interface from Python's ctypes, standard library only: what tour.c
does (find a sensor, change a parameter group and read it back, take a
profile with its receive time, fetch the image), for programs that reach
vorex_c.dll or libvorex_c.so without a compiler. Exits 0 when every step
worked.

    python3 tour.py [LIBRARY]

LIBRARY is the path of the C library; by default the system's loader looks
for libvorex_c.so.1 (Linux) or vorex_c.dll / vorexd_c.dll (Windows, by the
interpreter's bitness). The module `vorex` (python3-vorex) is the fuller
Python binding; this is the same C interface a C or LabVIEW program uses.
"""
import ctypes
import struct
import sys

# vorex_c.h, transcribed: what a ctypes program needs of it.
VERSION_MAJOR, VERSION_MINOR = 1, 0
IMAGE_SIZE = 316224
MAX_POINTS = 1296
GROUP_LASER = 8
STATUS_TIMED_OUT = 1
DEVICE_INFO_SIZE = 524
PROFILE_HEADER_SIZE = 64


class Point(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("x", ctypes.c_double), ("z", ctypes.c_double)]


def load(path):
    if path:
        return ctypes.CDLL(path)
    if sys.platform == "win32":
        # __cdecl, as the header declares, is ctypes.CDLL on both widths.
        return ctypes.CDLL("vorex_c.dll" if struct.calcsize("P") == 8 else "vorexd_c.dll")
    return ctypes.CDLL("libvorex_c.so.1")


def declare(lib):
    """Argument and result types of the functions used: without them ctypes
    would pass pointers and sizes as C ints."""
    p, size, u32, i32 = ctypes.c_void_p, ctypes.c_size_t, ctypes.c_uint32, ctypes.c_int
    signatures = {
        "vorex_c_interface_version": (u32, []),
        "vorex_c_version": (u32, []),
        "vorex_c_last_error": (i32, []),
        "vorex_c_last_error_text": (ctypes.c_char_p, []),
        "vorex_c_init": (i32, []),
        "vorex_c_cleanup": (None, []),
        "vorex_c_search": (p, [p]),
        "vorex_c_list_count": (size, [p]),
        "vorex_c_list_session": (p, [p, size]),
        "vorex_c_free_list": (None, [p]),
        "vorex_c_info": (p, [p]),
        "vorex_c_connect": (i32, [p]),
        "vorex_c_group_size": (size, [i32]),
        "vorex_c_read_group": (i32, [p, i32, p, size]),
        "vorex_c_write_group": (i32, [p, i32, p, size]),
        "vorex_c_get_result_stamped": (i32, [p, p, p, size, ctypes.POINTER(size), p, size, ctypes.POINTER(size),
                                             ctypes.POINTER(ctypes.c_int64)]),
        "vorex_c_get_image": (i32, [p, p, size]),
    }
    for name, (result, arguments) in signatures.items():
        function = getattr(lib, name)
        function.restype, function.argtypes = result, arguments


class Failed(Exception):
    pass


def check(lib, result, step):
    """The calling thread's own last error: what this step did."""
    if not result:
        raise Failed(f"{step} failed: {lib.vorex_c_last_error_text().decode()} (status {lib.vorex_c_last_error()})")


def change_laser_group(lib, sensor):
    size = lib.vorex_c_group_size(GROUP_LASER)
    laser, again = (ctypes.c_uint8 * size)(), (ctypes.c_uint8 * size)()
    check(lib, lib.vorex_c_read_group(sensor, GROUP_LASER, laser, size), "laser read")
    laser[0] = (laser[0] + 1) % 256
    check(lib, lib.vorex_c_write_group(sensor, GROUP_LASER, laser, size), "laser write")
    check(lib, lib.vorex_c_read_group(sensor, GROUP_LASER, again, size), "laser read back")
    check(lib, bytes(laser) == bytes(again), "laser comparison")
    print(f"laser group: first byte now {again[0]}, read back alike")


def take_profile(lib, sensor):
    """Each call waits at most one receive timeout; one that brings nothing
    says so by its status, and the points land straight in this array."""
    header = (ctypes.c_uint8 * PROFILE_HEADER_SIZE)()
    points = (Point * MAX_POINTS)()
    count, received = ctypes.c_size_t(), ctypes.c_int64()
    for _ in range(50):
        if lib.vorex_c_get_result_stamped(sensor, header, points, MAX_POINTS, ctypes.byref(count), None, 0, None,
                                          ctypes.byref(received)):
            seconds, nanoseconds = divmod(received.value, 1_000_000_000)
            print(f"profile: type {header[0]}, {count.value} points, received {seconds}.{nanoseconds:09d} s "
                  f"after the epoch; first point x {points[0].x:g}, z {points[0].z:g}")
            return
        if lib.vorex_c_last_error() != STATUS_TIMED_OUT:
            break
    check(lib, False, "profile")


def fetch_image(lib, sensor):
    image = (ctypes.c_uint8 * IMAGE_SIZE)()
    check(lib, lib.vorex_c_get_image(sensor, image, IMAGE_SIZE), "image")
    print(f"image: {IMAGE_SIZE} bytes, byte sum {sum(bytes(image))}")


def main(argv):
    lib = load(argv[1] if len(argv) > 1 else None)
    declare(lib)
    version = lib.vorex_c_interface_version()
    if version >> 16 != VERSION_MAJOR or (version >> 8) & 0xFF < VERSION_MINOR:
        print(f"this program needs the C interface {VERSION_MAJOR}.{VERSION_MINOR}, the library is 0x{version:06x}")
        return 1
    try:
        check(lib, lib.vorex_c_init(), "init")
        print(f"vorex C interface, library version 0x{lib.vorex_c_version():08x}")
        found = lib.vorex_c_search(None)
        check(lib, found, "search")
        try:
            print(f"{lib.vorex_c_list_count(found)} sensor(s)")
            if lib.vorex_c_list_count(found) == 0:
                return 1
            sensor = lib.vorex_c_list_session(found, 0)
            info = ctypes.string_at(lib.vorex_c_info(sensor), DEVICE_INFO_SIZE)
            serial, = struct.unpack_from("<I", info, 66)
            print(f"sensor {serial} at {'.'.join(str(b) for b in info[140:144])}")
            check(lib, lib.vorex_c_connect(sensor), "connect")
            change_laser_group(lib, sensor)
            take_profile(lib, sensor)
            fetch_image(lib, sensor)
            return 0
        finally:
            lib.vorex_c_free_list(found)
    except Failed as failure:
        print(failure)
        return 1
    finally:
        lib.vorex_c_cleanup()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
