"""vorex.Rig against poses worked out by hand (the same table the C++
geometry meets), and its file read back digit for digit."""
import math
import re

import numpy as np
import pytest

import vorex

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
