"""The server is a real 32-bit process, and a 64-bit process cannot load its library itself."""
import ctypes
import struct

import pytest

from conftest import HOSTED_LIBRARY, SERVER, run_server


def elf_class(path):
    with open(path, "rb") as f:
        header = f.read(5)
    assert header[:4] == b"\x7fELF"
    return {1: 32, 2: 64}[header[4]]


# A native build (TESSEL_NATIVE, e.g. for the sanitizers) has no 32-bit half to show.
pytestmark = pytest.mark.skipif(elf_class(SERVER) != 32,
                                reason="native build: the server is not an i386 program")


def test_server_is_a_32_bit_process(tmp_path):
    assert elf_class(SERVER) == 32
    done = run_server(["-i"], tmp_path, "import struct, sys; print(struct.calcsize('P'), sys.maxsize)\n")
    assert done.stdout.split(">>> ")[1].split() == ["4", str(2**31 - 1)]


def test_server_loads_the_32_bit_library_that_this_process_cannot(tmp_path):
    assert struct.calcsize("P") == 8 and elf_class(HOSTED_LIBRARY) == 32
    with pytest.raises(OSError):
        ctypes.CDLL(HOSTED_LIBRARY)
    script = ("from ovra.tessel import LoadLibrary\n"
              f"lib = LoadLibrary({HOSTED_LIBRARY!r})\n"
              "print(lib.path == lib.lib._name, lib.lib._handle != 0, repr(lib).split()[1])\n")
    done = run_server(["-i"], tmp_path, script)
    assert "True True libtype=CDLL" in done.stdout
