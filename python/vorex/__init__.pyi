from contextlib import AbstractContextManager
from typing import List, NamedTuple, Optional, Sequence, Tuple, overload

import numpy as np
import numpy.typing as npt

from .rig import Fit as Fit, Pose as Pose, Rig as Rig, RigSensor as RigSensor, align as align
from ._vorex import (GROUPS as GROUPS, IMAGE_SHAPE as IMAGE_SHAPE, LOG_RECORD_SIZE as LOG_RECORD_SIZE,
                     MAX_LOG_RECORDS as MAX_LOG_RECORDS, PARAMS_SIZE as PARAMS_SIZE, DeviceInfo as DeviceInfo,
                     Error as Error, Profile as Profile, ProfileBatch as ProfileBatch, Sensor as Sensor, Status as Status,
                     cleanup as cleanup, firmware_file_checksum as firmware_file_checksum,
                     init as init, status_text as status_text, version as version)

def search(rounds: int = 1) -> List[Sensor]:
    """Discovers sensors; with rounds > 1, searches again while nobody answered."""
def library() -> AbstractContextManager[None]:
    """init() on entry, cleanup() on exit."""

class ScanGrid(NamedTuple):
    """Column c at X = x_origin + c * x_step, row r at Y = r * y_step (mm)."""
    x_origin: float
    x_step: float
    y_step: float
    profiles: int
    lost: int
    def x(self, columns: int) -> npt.NDArray[np.float64]: ...

@overload
def scan(sensor: Sensor, count: int, pitch: Optional[float] = None, speed: Optional[float] = None,
         x_step: Optional[float] = None, idle: float = 5.0, rig: None = None) -> Tuple[npt.NDArray[np.float32], ScanGrid]:
    """count profiles stacked into a (rows, columns) float32 height map (NaN missing) and its grid."""
@overload
def scan(sensor: Sequence[Sensor], count: int, pitch: Optional[float] = None, speed: Optional[float] = None,
         x_step: Optional[float] = None, idle: float = 5.0, *, rig: Rig) -> npt.NDArray[np.float64]:
    """count profiles of every sensor of the rig as one (N, 4) cloud: X, Y, Z in the rig frame, sensor index."""
