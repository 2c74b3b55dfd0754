"""A rig of sensors in one frame: the rig file vorexctl align writes and
the transform of each sensor's points into the rig frame, as the C++
tools do (tools/geometry/rig.h).

    rig = vorex.Rig.load("rig.json")
    xz = rig.to_rig(2001, profile.points)     # (N, 2): X, Z in the rig frame, mm

A pose: `angle_deg` in the laser plane (0: looking down, counter-clockwise
with X right and Z up; 180: looking up), `x_mm` and `z_mm` of the
sensor's origin, `travel_offset_mm` along the travel, and `mirrored` (the
sensor's x runs the other way).
"""
import json
import math
from typing import NamedTuple

import numpy as np


class Pose(NamedTuple):
    angle_deg: float = 0.0
    x_mm: float = 0.0
    z_mm: float = 0.0
    travel_offset_mm: float = 0.0
    mirrored: bool = False


class RigSensor(NamedTuple):
    serial: int
    name: str
    pose: Pose


def _number(entry, key, where):
    value = entry.get(key, 0.0)
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise ValueError(f'{where}: "{key}" is not a number')
    return float(value)


def _sensor(entry, index):
    where = f"sensor {index + 1}"
    if not isinstance(entry, dict):
        raise ValueError(f"{where} is not an object")
    serial = entry.get("serial")
    if isinstance(serial, bool) or not isinstance(serial, int) or not 0 <= serial <= 0xFFFFFFFF:
        raise ValueError(f'{where}: "serial" must be a whole number 0..4294967295')
    name = entry.get("name", f"sensor_{serial}")
    if not isinstance(name, str) or not name:
        raise ValueError(f'{where}: "name" must be a non-empty string')
    mirrored = entry.get("mirrored", False)
    if not isinstance(mirrored, bool):
        raise ValueError(f'{where}: "mirrored" must be true or false')
    pose = Pose(*(_number(entry, k, where) for k in ("angle_deg", "x_mm", "z_mm", "travel_offset_mm")), mirrored)
    return RigSensor(serial, name, pose)


class Rig:
    """The sensors of a rig (by serial) and their poses in one frame."""

    def __init__(self, sensors, frame="rig"):
        self.frame = frame
        self.sensors = list(sensors)
        serials = [s.serial for s in self.sensors]
        names = [s.name for s in self.sensors]
        for s in self.sensors:
            if serials.count(s.serial) > 1:
                raise ValueError(f"serial {s.serial} appears twice")
            if names.count(s.name) > 1:
                raise ValueError(f'name "{s.name}" appears twice')
            if s.name == frame:
                raise ValueError(f'name "{s.name}" is the rig\'s frame')

    @classmethod
    def loads(cls, text):
        """The rig in a rig file's JSON text; ValueError names the first fault."""
        try:
            doc = json.loads(text)
        except json.JSONDecodeError:
            raise ValueError("not JSON") from None
        if not isinstance(doc, dict):
            raise ValueError("not a JSON object")
        frame = doc.get("frame", "rig")
        if not isinstance(frame, str) or not frame:
            raise ValueError('"frame" must be a non-empty string')
        entries = doc.get("sensors")
        if not isinstance(entries, list) or not entries:
            raise ValueError('"sensors" must be a list of at least one sensor')
        return cls((_sensor(e, i) for i, e in enumerate(entries)), frame)

    @classmethod
    def load(cls, path):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        try:
            return cls.loads(text)
        except ValueError as e:
            raise ValueError(f"{path}: {e}") from None

    def dumps(self):
        """The rig file's JSON; every number keeps the digits that restore it."""
        return json.dumps({"frame": self.frame, "sensors": [
            {"serial": s.serial, "name": s.name, **s.pose._asdict()} for s in self.sensors]}, indent=2) + "\n"

    def save(self, path):
        with open(path, "w", encoding="utf-8") as f:
            f.write(self.dumps())

    def sensor(self, serial):
        """The RigSensor with this serial; KeyError when the rig has none."""
        for s in self.sensors:
            if s.serial == serial:
                return s
        raise KeyError(f"no sensor with serial {serial} in the rig")

    def to_rig(self, serial, points):
        """A sensor's points, (N, 2) x and z in its own frame (mm), as (N, 2)
        X and Z in the rig frame."""
        pose = self.sensor(serial).pose
        p = np.asarray(points, dtype=np.float64).reshape(-1, 2)
        turn = math.radians(pose.angle_deg)
        c, s = math.cos(turn), math.sin(turn)
        # The sensor looks along -z of a frame turned by the angle.
        across = -p[:, 0] if pose.mirrored else p[:, 0]
        return np.column_stack((pose.x_mm + c * across + s * p[:, 1], pose.z_mm + s * across - c * p[:, 1]))


class Fit(NamedTuple):
    """One sensor's fitted pose and how well its points lie on the target."""
    pose: Pose
    rms: float       # mm
    max: float       # mm
    used: int        # points on the target's faces
    rejected: int    # points left out (other things, reflections, corners)


def _by_serial(sensors, rig):
    found = {s.info.serial: s for s in sensors}
    missing = [s.serial for s in rig.sensors if s.serial not in found]
    if missing:
        raise ValueError(f"no sensor given for serial {missing[0]} of the rig")
    return [found[s.serial] for s in rig.sensors]


def align(sensors, rig, target="bar", count=20):
    """Fits each sensor's pose in `rig` (the nominal poses, the start of
    the fit) to `target`, "bar" (the calibration bar) or a JSON file of a
    convex outline, from `count` profiles of each of `sensors` (connected
    vorex.Sensor objects, the rig's serials in any order). Returns the rig
    with the fitted poses and {serial: Fit}. The travel offset and the mirror
    are kept: a prism cannot tell them. RuntimeError when a sensor's points
    do not lie on the target."""
    from . import _rig
    outline = _rig.target_outline(str(target))
    fitted, fits = [], {}
    for entry, sensor in zip(rig.sensors, _by_serial(sensors, rig)):
        profiles = list(sensor.profiles(count=count))
        points = np.concatenate([p.points for p in profiles]) if profiles else np.empty((0, 2))
        result = _rig.fit_pose(points, outline, tuple(entry.pose))
        if not result["converged"]:
            raise RuntimeError(f"{entry.name} (serial {entry.serial}): {result['used']} points on the target's faces: "
                               "no fit; is the target in view, and the nominal pose within 20 mm?")
        pose = Pose(*result["pose"])
        fits[entry.serial] = Fit(pose, result["rms"], result["max"], result["used"], result["rejected"])
        fitted.append(entry._replace(pose=pose))
    return Rig(fitted, rig.frame), fits


def scan(sensors, rig, count, pitch=None, speed=None, idle=5.0):
    """`count` profiles of each of `sensors` (connected, the rig's serials
    in any order), read at once on a thread each, as one cloud in the rig
    frame: an (N, 4) float64 array of X, Y, Z (mm) and the sensor's index
    in the rig. Y is the travel less the sensor's offset: `pitch` mm per
    profile of each sensor, or `speed` mm/s from the receive times, counted
    from the first profile of any sensor. RuntimeError when a sensor sends
    nothing for `idle` seconds."""
    import threading
    if (pitch is None) == (speed is None):
        raise ValueError("a rig's scan takes a pitch or a speed")
    ordered = _by_serial(sensors, rig)
    batches = [[] for _ in ordered]
    silent = []

    def take(i, sensor):
        got = 0
        while got < count:
            batch = sensor.get_results(count - got, timeout=idle)
            if len(batch) == 0:
                silent.append(f"no profile from {rig.sensors[i].name} for {idle:g} s ({got} received)")
                return
            batches[i].append(batch)
            got += len(batch)

    threads = [threading.Thread(target=take, args=(i, s)) for i, s in enumerate(ordered)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if silent:
        raise RuntimeError(silent[0])
    first = min(int(b.received[0]) for per_sensor in batches for b in per_sensor[:1])
    parts = []
    for i, (entry, per_sensor) in enumerate(zip(rig.sensors, batches)):
        number = 0
        for b in per_sensor:
            sizes = np.diff(b.offsets)
            if speed is not None:
                travel = speed * (b.received - first) / 1e9
            else:
                travel = pitch * np.arange(number, number + len(b), dtype=np.float64)
            number += len(b)
            xz = rig.to_rig(entry.serial, b.points)
            y = np.repeat(travel - entry.pose.travel_offset_mm, sizes)
            parts.append(np.column_stack((xz[:, 0], y, xz[:, 1], np.full(len(y), i, dtype=np.float64))))
    return np.concatenate(parts) if parts else np.empty((0, 4))
