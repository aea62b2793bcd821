"""Server module for the client's tests, run by the real 32-bit server: hosts the i386 C math
library and, when TESSEL_CLIENT_RECORD names a file, records there what the server process
received (its command line, its keyword options) and which ovra.tessel it imported."""
import json
import os

import ovra.tessel
from ovra.tessel import Server32


def command_line():
    with open("/proc/self/cmdline", "rb") as f:
        return [arg.decode() for arg in f.read().split(b"\0")[:-1]]


class Recorder32(Server32):
    def __init__(self, host, port, quiet, **kwargs):
        record = os.environ.get("TESSEL_CLIENT_RECORD")
        if record:
            with open(record, "w") as f:
                json.dump({"argv": command_line(), "kwargs": kwargs, "quiet": quiet,
                           "tessel_file": getattr(ovra.tessel, "__file__", None),
                           "has_load_library": hasattr(ovra.tessel, "LoadLibrary")}, f)
        super().__init__("libm.so.6", "cdll", host, port, quiet)
