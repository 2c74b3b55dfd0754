"""Every outcome is decided from the call's own status, never from the
process-wide text that other threads' calls overwrite; a service-only
connection works beside a session that holds the data port."""
import threading

import pytest

import vorex
from conftest import make_record, free_udp_port


def test_an_empty_get_result_is_none_while_another_thread_fails(sensor):
    silent = vorex.Sensor(make_record(7, free_udp_port(), free_udp_port()), 0)
    silent.connect()
    stop = threading.Event()
    failures = []

    def fail_all_along():
        while not stop.is_set():
            with pytest.raises(vorex.Error) as raised:
                sensor.reset_params()
            failures.append(raised.value.status)

    failing = threading.Thread(target=fail_all_along)
    failing.start()
    try:
        results = [silent.get_result() for _ in range(20)]
    finally:
        stop.set()
        failing.join()
        silent.disconnect()
    assert results == [None] * 20
    assert failures and set(failures) == {vorex.Status.NOT_IMPLEMENTED}


def test_errors_carry_the_calls_status(sensor, scripted, tmp_path):
    cases = [
        (lambda: sensor.reset_params(), vorex.Status.NOT_IMPLEMENTED, "Not implemented"),
        (lambda: sensor.write_firmware_image(tmp_path / "missing.bin"), vorex.Status.OPEN_FILE,
         "Failed to open specified file"),
        (lambda: scripted.session.read_params(), vorex.Status.TIMED_OUT, "no reply from the sensor within 100 ms"),
    ]
    for call, status, text in cases:
        with pytest.raises(vorex.Error) as raised:
            call()
        assert (raised.value.status, str(raised.value)) == (status, text)
    scripted.send_profile(bytes([20]) + bytes(2655))
    with pytest.raises(vorex.Error) as raised:
        scripted.session.get_result()
    assert raised.value.status is vorex.Status.MALFORMED
    assert vorex.status_text(vorex.Status.MALFORMED) == "Malformed packet"
    assert all(vorex.status_text(s) != "Unknown status" for s in vorex.Status)


def test_get_results_counts_short_and_malformed_datagrams_apart(scripted):
    scripted.send_profile(bytes([16]) + bytes(1359))
    scripted.send_profile(bytes([16]) + bytes(40))      # shorter than a header
    scripted.send_profile(bytes([16]) + bytes(100))     # type 16 cut short: malformed
    scripted.send_profile(bytes([21]) + bytes(1359))    # no such type: malformed
    scripted.send_profile(bytes([16]) + bytes(62))      # 63 bytes: short
    scripted.send_profile(bytes([16]) + bytes(6000))    # longer than any profile
    batch = scripted.session.get_results(1, timeout=0)
    assert len(batch) == 1
    batch = scripted.session.get_results(6, timeout=0.2)
    assert (len(batch), batch.malformed, batch.short, batch.oversize) == (0, 2, 2, 1)


def test_a_service_only_connection_works_beside_the_data_port_holder(sensor, simulator):
    assert sensor.connected and not sensor.service_only
    beside = vorex.Sensor(simulator.record(), 0)
    beside.connect(service_only=True)
    try:
        assert beside.service_only
        assert len(beside.read_group("laser")) == vorex.GROUPS["laser"]
        with pytest.raises(vorex.Error) as raised:
            beside.get_result()
        assert raised.value.status is vorex.Status.SERVICE_ONLY
    finally:
        beside.disconnect()
    with pytest.raises(vorex.Error) as raised:
        vorex.Sensor(simulator.record(), 0).connect()
    assert raised.value.status is vorex.Status.BIND_DATA_SOCKET
