"""vorex.Rig against poses worked out by hand (the same table the C++
geometry meets), and its file read back digit for digit."""
import math
import re
import subprocess

import numpy as np
import pytest

import vorex
from conftest import SIM, free_udp_port, make_record

CASES = [
    # pose, sensor point (x, z), rig point (X, Z)
    (vorex.Pose(0, 5, 300), (10, 100), (15, 200)),
    (vorex.Pose(0, 5, 300, 0, True), (10, 100), (-5, 200)),
    (vorex.Pose(180, 0, -250, 0, True), (10, 100), (10, -150)),
    (vorex.Pose(180, 0, -250), (10, 100), (-10, -150)),
    (vorex.Pose(90), (10, 100), (100, 10)),
    (vorex.Pose(30, 1, 2, 7), (10, 100), (59.6602540378, -79.6025403784)),
    (vorex.Pose(-45, 0, 0, 0, True), (10, 100), (-77.7817459305, -63.6396103068)),
]


def test_to_rig_places_each_sensors_points_as_its_pose_says():
    rig = vorex.Rig(vorex.RigSensor(i + 1, f"s{i}", pose) for i, (pose, _, _) in enumerate(CASES))
    for i, (_, sensor_point, rig_point) in enumerate(CASES):
        got = rig.to_rig(i + 1, [sensor_point, sensor_point])
        assert got.shape == (2, 2)
        np.testing.assert_allclose(got[1], rig_point, atol=1e-9)


def test_the_file_reads_back_exactly_and_names_the_first_fault(tmp_path):
    rig = vorex.Rig([vorex.RigSensor(2001, "top", vorex.Pose(0.1 + 0.2, -55.25, 301.7)),
                     vorex.RigSensor(2003, "bottom", vorex.Pose(178.6, 4.2, -248.8, 25, True))], frame="cell")
    rig.save(tmp_path / "rig.json")
    back = vorex.Rig.load(tmp_path / "rig.json")
    assert back.frame == "cell" and back.sensors == rig.sensors
    assert vorex.Rig.loads('{"sensors": [{"serial": 7}]}').sensor(7) == vorex.RigSensor(7, "sensor_7", vorex.Pose())
    for text, error in [
        ('{"sensors": []}', '"sensors" must be a list of at least one sensor'),
        ('{"sensors": [{"serial": 1}, {"serial": 2, "x_mm": "3"}]}', 'sensor 2: "x_mm" is not a number'),
        ('{"sensors": [{"serial": 1}, {"serial": 1, "name": "b"}]}', "serial 1 appears twice"),
    ]:
        with pytest.raises(ValueError, match="^" + re.escape(error) + "$"):
            vorex.Rig.loads(text)
    assert math.isclose(back.sensor(2001).pose.angle_deg, 0.1 + 0.2, rel_tol=0, abs_tol=0)


TRUE_RIG = vorex.Rig([
    vorex.RigSensor(2001, "top_left", vorex.Pose(3.2, -55.3, 301.7)),
    vorex.RigSensor(2002, "top_right", vorex.Pose(-4.1, 58.9, 296.4, 12)),
    vorex.RigSensor(2003, "bottom", vorex.Pose(178.6, 4.2, -248.8, 25, True)),
])
NOMINAL_RIG = vorex.Rig([
    vorex.RigSensor(2001, "top_left", vorex.Pose(0, -55, 300)),
    vorex.RigSensor(2002, "top_right", vorex.Pose(0, 55, 300, 12)),
    vorex.RigSensor(2003, "bottom", vorex.Pose(180, 0, -250, 25, True)),
])


class RigSimulator:
    """vorex-sim playing TRUE_RIG on 127.0.0.1 to .3, streaming at once."""

    def __init__(self, tmp_path, *scene):
        TRUE_RIG.save(tmp_path / "truth.json")
        data_port = free_udp_port()
        self.process = subprocess.Popen(
            [SIM, "--rig", str(tmp_path / "truth.json"), "--ip", "127.0.0.1", "--service-port", "0", "--data-port",
             str(data_port), "--no-discovery", "--stream-to", "127.0.0.1", *scene], stdout=subprocess.PIPE, text=True)
        self.records = []
        for _ in TRUE_RIG.sensors:
            found = re.search(r"serial (\d+) at (127\.0\.0\.\d+):(\d+), profiles to host port (\d+)",
                              self.process.stdout.readline())
            assert found, "vorex-sim did not start"
            serial, ip, service, data = found.groups()
            self.records.append(make_record(int(serial), int(service), int(data), ip=ip))

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()


@pytest.fixture
def rig_sensors(library):
    opened = []

    def start(tmp_path, *scene):
        sim = RigSimulator(tmp_path, *scene)
        sensors = [vorex.Sensor(r, 0) for r in sim.records]
        for s in sensors:
            s.connect()
        opened.append((sim, sensors))
        return sensors

    yield start
    for sim, sensors in opened:
        for s in sensors:
            s.disconnect()
        sim.stop()


def test_align_finds_the_simulated_rig_and_the_merged_cloud_gives_the_parts_width(rig_sensors, tmp_path):
    sensors = rig_sensors(tmp_path)
    fitted, fits = vorex.align(reversed(sensors), NOMINAL_RIG, target="bar", count=10)
    for truth, got in zip(TRUE_RIG.sensors, fitted.sensors):
        assert got.serial == truth.serial
        assert abs(got.pose.angle_deg - truth.pose.angle_deg) < 0.02
        assert abs(got.pose.x_mm - truth.pose.x_mm) < 0.05 and abs(got.pose.z_mm - truth.pose.z_mm) < 0.05
        assert got.pose.travel_offset_mm == truth.pose.travel_offset_mm and got.pose.mirrored == truth.pose.mirrored
        assert fits[truth.serial].pose == got.pose and 0.015 < fits[truth.serial].rms < 0.025

    for s in sensors:
        s.disconnect()
    sensors = rig_sensors(tmp_path, "--scene", "part", "--speed", "200")
    cloud = vorex.scan(sensors, 400, speed=200, rig=fitted)
    assert cloud.shape[1] == 4 and set(np.unique(cloud[:, 3])) == {0.0, 1.0, 2.0}
    # The block's sides, seen by the tilted sensors above below its top.
    x, z = cloud[:, 0], cloud[:, 2]
    side = (z > 2) & (z < 18)
    left = np.median(x[side & (np.abs(x + 110) < 3)])
    right = np.median(x[side & (np.abs(x + 10) < 3)])
    assert abs((right - left) - 100) < 0.1
    # Its underside from below and its high top from above, 35 mm apart.
    block = (x > -105) & (x < -15)
    assert abs(np.median(z[block & (np.abs(z - 35) < 2)]) - np.median(z[block & (np.abs(z) < 2)]) - 35) < 0.1
