"""The DAQ server module: serves the kolvane driver that sits in the directory of this file."""
import os

from ovra.tessel import Server32


class Kolvane32(Server32):
    """Hosts kolvane.so (stdcall entry points) for a 64-bit caller. Keyword options from the
    command line are accepted and not passed on: the driver takes no loader options."""

    def __init__(self, host, port, quiet, **kwargs):
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "kolvane.so")
        super().__init__(path, "windll", host, port, quiet)
