# The C core (_zorp.cpp); the package's __init__.py is its only client.
from typing import Callable, Optional, Tuple

version: str
header_version: str

_Hook = Callable[[Tuple[bytes, ...], bytes, Tuple[bytes, ...], bool], object]

class Core:
    def __init__(self) -> None: ...
    def run(self, program: bytes, mode: int, level: int, stack: Tuple[bytes, ...], keep: bool,
            steps: int, work: int, outbytes: int, timeout: float,
            output: Optional[Callable[[bytes], object]], error: Optional[Callable[[bytes], object]],
            hook: Optional[_Hook], signals: bool, textcap: int,
            ) -> Tuple[int, bytes, bytes, str, int, int, int, int, Tuple[bytes, ...],
                       Tuple[int, int, int, int], bool]: ...
    def interrupt(self) -> None: ...
    def close(self) -> None: ...
