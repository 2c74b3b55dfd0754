#!/usr/bin/python3
"""Uploads a firmware file to the first sensor found and commits it, but
only once the sensor's checksum of what it holds equals the file's: an
upload cut short (Ctrl-C, a lost link) leaves a partial image, and a
commit of that would install it.
Usage: firmware_update.py FILE             upload, verify, commit
       firmware_update.py --commit FILE    commit what an earlier run uploaded, after the same check"""
import sys

import vorex

args = sys.argv[1:]
commit_only = args[:1] == ["--commit"]
if commit_only:
    args = args[1:]
if len(args) != 1:
    sys.exit(__doc__.split("\n", 4)[-1])
path = args[0]


def progress(done, total):
    print(f"\r{done} of {total} bytes", end="", flush=True)


with vorex.library():
    sensors = vorex.search(rounds=3)
    if not sensors:
        sys.exit("no sensor found")
    with sensors[0] as sensor:
        if not commit_only:
            try:
                sensor.write_firmware_image(path, progress=progress)  # raises on a checksum mismatch
            except KeyboardInterrupt:
                sys.exit("\ninterrupted: the sensor holds a partial image; upload again before committing")
            print()
        expected = vorex.firmware_file_checksum(path)
        held = sensor.read_firmware_checksum()
        if held != expected:
            sys.exit(f"not committed: the sensor holds an image of checksum 0x{held:04x}, "
                     f"{path} makes 0x{expected:04x}")
        print(f"checksum 0x{held:04x} verified; committing (can take up to ~100 s)")
        sensor.flush_firmware_image()
        print("committed")
