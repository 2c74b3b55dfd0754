"""Calls that wait: Ctrl-C ends them with KeyboardInterrupt long before
their own bound, and a read whose reply was lost is asked again."""
import contextlib
import signal
import struct
import threading
import time

import pytest

import vorex


@contextlib.contextmanager
def ctrl_c_after(seconds):
    """SIGINT to the main thread `seconds` from now, with Python's own
    handler in place (a shell may start the tests with SIGINT ignored)."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(seconds, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT))
    timer.start()
    try:
        yield
    finally:
        timer.join()
        signal.signal(signal.SIGINT, previous)


def image_retried_for_ever(session):
    session.retries = 100000
    session.get_image()


WAITS = {
    "get_results": lambda s: s.get_results(100, timeout=600),
    "scan": lambda s: vorex.scan(s, 10, idle=600),
    "get_image retried": image_retried_for_ever,
}


@pytest.mark.parametrize("call", WAITS)
def test_ctrl_c_ends_a_call_that_waits_on_a_silent_sensor(scripted, call):
    start = time.monotonic()
    with ctrl_c_after(0.3), pytest.raises(KeyboardInterrupt):
        WAITS[call](scripted.session)
    # The calls' own bounds are ten minutes or more.
    assert time.monotonic() - start < 60


def test_ctrl_c_in_the_progress_callable_ends_the_upload_at_once(sensor, tmp_path):
    path = tmp_path / "firmware.bin"
    path.write_bytes(bytes(i % 251 for i in range(100 * 1276)))
    calls = []

    def progress(done, total):
        calls.append(done)
        if len(calls) == 3:
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt) as raised:
            sensor.write_firmware_image(path, progress=progress)
    finally:
        signal.signal(signal.SIGINT, previous)
    assert calls == [1276, 2 * 1276, 3 * 1276]
    assert raised.value.__notes__ == [
        "the upload stopped after 3828 bytes: the sensor holds a partial image, which must not be committed"]
    assert sensor.read_firmware_checksum() != vorex.firmware_file_checksum(path)


def test_a_read_whose_reply_was_lost_is_asked_again(scripted, caplog):
    result = {}
    reader = threading.Thread(target=lambda: result.update(block=scripted.session.read_params()))
    with caplog.at_level("DEBUG", logger="vorex"):
        reader.start()
        first, _ = scripted.receive(5)  # left unanswered: the reply is lost
        second, host = scripted.receive(5)
        payload = bytes(i % 249 for i in range(1400))
        scripted.socket.sendto(bytes([0]) + second[1:12] + struct.pack("<H", len(payload)) + payload, host)
        reader.join(10)
    assert result.get("block") == payload
    # The same request again, under the next counter.
    assert first[10:] == second[10:] and struct.unpack_from("<H", second, 8)[0] == struct.unpack_from(
        "<H", first, 8)[0] + 1
    assert [r.getMessage() for r in caplog.records] == [
        "read_params: no reply from the sensor within 100 ms; trying again (1 of 3)"]
