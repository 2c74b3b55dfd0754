"""Type stubs of the compiled part of vorex."""
import enum
import os
from typing import Callable, Dict, Iterator, List, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

_Bytes = Union[bytes, bytearray, memoryview]  # C-contiguous: a reversed or strided view raises TypeError

GROUPS: Dict[str, int]
"""Parameter group names and their sizes in bytes, in block order."""
PARAMS_SIZE: int
"""1400: the whole parameter block."""
IMAGE_SHAPE: Tuple[int, int]
"""(488, 648): rows and columns of get_image()."""
LOG_RECORD_SIZE: int
MAX_LOG_RECORDS: int

class Status(enum.IntEnum):
    """What one library call did: the library's vorex_status, value for value."""
    OK = 0
    TIMED_OUT = 1
    SHORT_DATAGRAM = 2
    OVERSIZE_DATAGRAM = 3
    MALFORMED = 4
    NOT_CONNECTED = 5
    SERVICE_ONLY = 6
    NOT_INITIALISED = 7
    INVALID_ARGUMENT = 8
    SEND_FAILED = 9
    INCOMPLETE_IMAGE = 10
    FILE_TOO_LARGE = 11
    FILE_READ_ERROR = 12
    NOT_IMPLEMENTED = 13
    CREATE_SERVICE_SOCKET = 14
    CREATE_DATA_SOCKET = 15
    BIND_SERVICE_SOCKET = 16
    BIND_DATA_SOCKET = 17
    OPEN_FILE = 18
    CRC_MISMATCH = 19
    SOCKET_TIMEOUT = 20
    BUFFER_TOO_SMALL = 21

def status_text(status: int) -> str:
    """The library's fixed text for a status."""

class Error(RuntimeError):
    """A library operation failed. str(error) is the library's message, or
    what the failure means where the library leaves 'No error' ("no reply
    from the sensor within 3000 ms", "no complete image from the sensor")."""
    operation: str
    status: Optional[Status]
    """The failed call's own status (None only for a scan whose profiles held no point)."""

def version() -> int:
    """0x13041600. Needs no init()."""
def init() -> bool:
    """Starts the library; True when the socket layer started."""
def cleanup() -> None:
    """Frees what init() set up. Raises Error while another thread is inside a call of this module."""
def firmware_file_checksum(path: Union[str, os.PathLike[str]]) -> int:
    """The checksum an upload of the file makes."""
def search() -> List[Sensor]:
    """Discovers the sensors reachable from the host's IPv4 addresses (broadcast), one round.
    Raises Error before init() (or outside vorex.library())."""

class DeviceInfo:
    """The 524-byte device record of a sensor."""
    def __init__(self, record: _Bytes) -> None: ...
    @property
    def serial(self) -> int: ...
    @property
    def ip(self) -> str:
        """Dotted IPv4 address."""
    @property
    def mask(self) -> str: ...
    @property
    def mac(self) -> str:
        """aa:bb:cc:dd:ee:ff"""
    @property
    def data_port(self) -> int: ...
    @property
    def service_port(self) -> int: ...
    @property
    def image_packet_size(self) -> int: ...
    @property
    def raw(self) -> bytes:
        """All 524 bytes."""

class Profile:
    """One profile: the 64 header bytes and the decoded points. Profile() is an empty one with room for the
    largest profile, for get_result(out=...)."""
    def __init__(self) -> None: ...
    @property
    def header(self) -> bytes: ...
    @property
    def points(self) -> npt.NDArray[np.float64]:
        """(N, 2) array of (x, z)."""
    @property
    def raw_values(self) -> npt.NDArray[np.uint16]:
        """Every sample for data types 16 and 18; empty for 17 and 19."""
    @property
    def data_type(self) -> int: ...
    @property
    def x_scale(self) -> int: ...
    @property
    def z_scale(self) -> int: ...
    @property
    def scale_divisor(self) -> int: ...
    def __len__(self) -> int: ...

class ProfileBatch:
    """Profiles taken by one get_results call; profile i is points[offsets[i]:offsets[i + 1]]."""
    @property
    def headers(self) -> npt.NDArray[np.uint8]: ...
    @property
    def points(self) -> npt.NDArray[np.float64]: ...
    @property
    def offsets(self) -> npt.NDArray[np.int64]: ...
    @property
    def received(self) -> npt.NDArray[np.int64]: ...
    @property
    def malformed(self) -> int: ...
    @property
    def short(self) -> int:
        """Datagrams shorter than a profile header passed over."""
    @property
    def oversize(self) -> int:
        """Datagrams longer than the largest profile passed over."""
    def __len__(self) -> int: ...

class Sensor:
    """A session with one sensor."""
    def __init__(self, record: Union[_Bytes, DeviceInfo], first_counter: int = 0) -> None: ...
    @property
    def info(self) -> DeviceInfo: ...
    @property
    def connected(self) -> bool: ...
    @property
    def service_only(self) -> bool: ...
    @property
    def retries(self) -> int:
        """More tries of a read whose datagram was lost (3)."""
    @retries.setter
    def retries(self, retries: int) -> None: ...
    def cached_params(self) -> bytes: ...
    def error_msg(self) -> str: ...
    def connect(self, service_only: bool = False) -> None: ...
    def disconnect(self) -> None: ...
    def __enter__(self) -> Sensor: ...
    def __exit__(self, *args: object) -> None: ...
    def read_params(self) -> bytes: ...
    def write_params(self, data: _Bytes) -> None: ...
    def flush_params(self) -> None: ...
    def reset_params(self) -> None: ...
    def reboot(self) -> None: ...
    def read_group(self, name: str) -> bytes: ...
    def write_group(self, name: str, data: _Bytes) -> None: ...
    def get_result(self, out: Optional[Profile] = None) -> Optional[Profile]:
        """The next profile, or None when none came within ~100 ms; with out, decoded into it."""
    def profiles(self, count: Optional[int] = None, duration: Optional[float] = None) -> Iterator[Profile]:
        """count profiles, or for duration seconds, whichever ends first."""
    def get_results(self, count: int, timeout: float = 1.0) -> ProfileBatch:
        """Up to `count` profiles in one call, the GIL released throughout."""
        ...
    def _scan(self, count: int, pitch: float, speed: float, x_step: float,
              idle: float) -> Tuple[npt.NDArray[np.float32], Dict[str, float]]:
        """Use vorex.scan()."""
    def get_image(self) -> npt.NDArray[np.uint8]:
        """(488, 648) uint8."""
    def write_firmware_image(self, path: Union[str, os.PathLike[str]],
                             progress: Optional[Callable[[int, int], object]] = None) -> None: ...
    def read_firmware_checksum(self) -> int:
        """The sensor's checksum of the image it holds; commit only when it equals firmware_file_checksum."""
    def flush_firmware_image(self) -> None: ...
    def read_log(self, index: int, count: int) -> List[bytes]: ...
    def read_log_record_count(self) -> int: ...
