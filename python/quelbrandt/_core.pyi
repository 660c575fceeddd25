"""The compiled part of the quelbrandt package. Use the package, which checks and converts
the arguments: these functions convert nothing."""

from typing import Dict, List, Optional, Tuple

import numpy as np
from numpy.typing import NDArray

__version__: str
WITHOUT_GIL_FROM: int
RUN_READS: Tuple[int, int]
SPVAL: float
COMPACT_SHAPE: Tuple[int, int]
FULL_SHAPE: Tuple[int, int]
FAILURE_CODES: Dict[int, str]

class LayerFailure(Exception):
    """args: a dict of the failure's parts by name: code, operation, unit, record (or None),
    text, system_error, report (bytes)."""

class LockWarning(UserWarning):
    filename: object

def fillv(compact: NDArray[np.float32], full: NDArray[np.float32], mode: int, im: int, jm: int,
          filled: Optional[NDArray[np.float32]] = ...) -> List[str]: ...
def efill(field: NDArray[np.float32]) -> List[str]: ...
def minmax(field: NDArray[np.float32]) -> NDArray[np.float32]: ...
def clip_negative(field: NDArray[np.float32]) -> None: ...
def coefi(field: NDArray[np.float32], i: int, j: int) -> NDArray[np.float32]: ...
def coefj(field: NDArray[np.float32], i: int, j: int) -> NDArray[np.float32]: ...
def read_record(path: bytes, filename: object, index: int, source: str, line: int) -> bytes: ...
def read_fields(path: bytes, filename: object, index: int, rows: int, points: int, items: int, whole: bool,
                source: str, line: int) -> Tuple[NDArray[np.float32], bool]: ...
def write_record(path: bytes, filename: object, items: List[memoryview], source: str, line: int) -> None: ...
def run_on_input(path: bytes, filename: object, source: str, line: int) -> Tuple[NDArray[np.float32], NDArray[np.float32],
                                                                            NDArray[np.float32], List[str]]: ...
