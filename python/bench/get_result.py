#!/usr/bin/python3
"""The cost of one profile taken from Python beside the same call from C++.

Every row takes a type 19 profile (1296 points) that already waits in the
socket: batches are sent untimed on loopback and then taken timed.
- get_result(out=...) decodes into a reused Profile's arrays (no copy, no
  allocation); get_result() makes a new Profile and copies into it;
- get_results takes a whole batch in one call (the library's batch call)
  into one array of points;
- the NumPy peer is what a Python user without vorex would write:
  socket.recv_into a reused buffer, numpy.frombuffer over it and vectorised
  arithmetic for the points (checked against vorex's for the same datagram).
The floor of every row is C++ get_result into a reused vorex_profile; a bare
receive in each language is printed beside. The figures are the calling
thread's CPU time per profile, which a busy machine's scheduling disturbs
far less than wall time. Loopback only.
Usage: PYTHONPATH=build/vorex/python /usr/bin/python3 python/bench/get_result.py [BUILD] [ROUNDS] [--json FILE]
With --json, also writes the Python rows for bench/report.py."""
import json
import pathlib
import socket
import struct
import subprocess
import sys
import time

import numpy

import vorex

JSON = sys.argv[sys.argv.index("--json") + 1] if "--json" in sys.argv else None
ARGS = [a for i, a in enumerate(sys.argv[1:], 1) if a != "--json" and sys.argv[i - 1] != "--json"]
BUILD = pathlib.Path(ARGS[0] if ARGS else "build/vorex")
ROUNDS = int(ARGS[1]) if len(ARGS) > 1 else 2000
BATCH = 10
# The library's data socket asks for a buffer that holds far more than the
# bare sockets' default (about 20 such datagrams), so get_results takes
# batches of the library's most per call.
LARGE_BATCH = 60


def per_call(port, datagram, take, calls=BATCH, batch=BATCH):
    """CPU time per profile: `batch` datagrams sent, then `take` called `calls` times."""
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    spent = 0
    for _ in range(ROUNDS):
        for _ in range(batch):
            sender.sendto(datagram, ("127.0.0.1", port))
        t0 = time.thread_time_ns()
        for _ in range(calls):
            if not take():
                sys.exit("a datagram was lost; rerun on a quieter machine")
        spent += time.thread_time_ns() - t0
    sender.close()
    return spent / (ROUNDS * batch)


class NumpyReceiver:
    """A type 19 receiver made of the socket module and NumPy alone."""

    def __init__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind(("127.0.0.1", 0))
        self.socket.settimeout(0.1)
        self.buffer = bytearray(5248)
        self.header = numpy.frombuffer(self.buffer, "<u2", count=32)
        self.pairs = numpy.frombuffer(self.buffer, "<u2", count=2592, offset=64).reshape(1296, 2)
        self.points = None

    def take(self):
        if self.socket.recv_into(self.buffer) != 5248:
            return False
        z_scale, x_scale, divisor = (float(v) for v in self.header[14:17])
        measured = self.pairs[:, 1] != 0
        x = self.pairs[measured, 0].view("<i2") * x_scale / divisor
        z = self.pairs[measured, 1] * z_scale / divisor
        self.points = numpy.column_stack((x, z))
        return True


datagram = subprocess.run([BUILD / "python" / "vorex-py-oracle", "profile", "19", "0"], stdout=subprocess.PIPE,
                          check=True).stdout
bare = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
bare.bind(("127.0.0.1", 0))
bare.settimeout(0.1)
buffer = bytearray(5248)
floor = per_call(bare.getsockname()[1], datagram, lambda: bare.recv_into(buffer) == len(datagram))

probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
probe.bind(("127.0.0.1", 0))
data_port = probe.getsockname()[1]
probe.close()
record = bytearray(524)
record[140:144] = socket.inet_aton("127.0.0.1")
record[144:148] = socket.inet_aton("255.0.0.0")
struct.pack_into("<HH", record, 156, data_port, 0)
struct.pack_into("<H", record, 160, 9)
with vorex.library(), vorex.Sensor(bytes(record)) as sensor:
    reused = vorex.Profile()
    python = per_call(data_port, datagram, lambda: sensor.get_result(out=reused) is not None)
    allocating = per_call(data_port, datagram, lambda: sensor.get_result() is not None)
    batched = per_call(data_port, datagram, lambda: len(sensor.get_results(LARGE_BATCH)) == LARGE_BATCH, calls=1,
                       batch=LARGE_BATCH)

peer = NumpyReceiver()
sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sender.sendto(datagram, peer.socket.getsockname())
sender.close()
assert peer.take() and numpy.array_equal(peer.points, reused.points), "the NumPy peer decodes otherwise than vorex"
numpy_peer = per_call(peer.socket.getsockname()[1], datagram, peer.take)

cpp = subprocess.run([BUILD / "python" / "vorex-bench-get-result", str(ROUNDS)], stdout=subprocess.PIPE, text=True,
                     check=True).stdout
print(cpp, end="")
cpp_ns = float(cpp.split("C++ get_result")[1].split()[0])


def line(label, ns, per="call"):
    print(f"{label:26} {ns:8.0f} ns/{per} ({ns / cpp_ns:.2f}x C++ get_result, {ns - cpp_ns:+.0f} ns per profile)")


print(f"Python recv_into           {floor:8.0f} ns/call")
line("Python get_result(out=)", python)
line("Python get_result()", allocating)
line("Python get_results", batched, f"profile, batches of {LARGE_BATCH}")
line("NumPy recv_into + decode", numpy_peer)
if JSON:
    rows = [{"name": "python_get_result", "value": python, "floor": cpp_ns},
            {"name": "python_get_result_new", "value": allocating, "floor": cpp_ns},
            {"name": "python_get_results", "value": batched, "floor": cpp_ns},
            {"name": "python_numpy_peer", "value": numpy_peer, "floor": cpp_ns}]
    with open(JSON, "w") as f:
        json.dump({"benchmarks": rows}, f)
