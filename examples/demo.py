#!/usr/bin/env python3
"""Tessel demo: a 64-bit Python program that uses a 32-bit library through the 32-bit server.

It starts server32-linux with the DAQ server module kolvane32 through its own Client64 subclass,
prints the server's Python version, the hosted library and the server's process id, and stops
the server again. Run it after building: `python3 examples/demo.py` finds the built package in
build/python/ovra under the source tree, or in the directory named by TESSEL_PACKAGE_DIR.
"""
import os
import platform
import struct
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE_DIR = os.path.abspath(
    os.environ.get("TESSEL_PACKAGE_DIR") or os.path.join(ROOT, "build", "python", "ovra"))
if not os.path.isdir(PACKAGE_DIR):
    sys.exit("No built package in %s: build first (make build), or set TESSEL_PACKAGE_DIR."
             % PACKAGE_DIR)
sys.path.insert(0, os.path.dirname(PACKAGE_DIR))

from ovra.tessel import Client64, Server32  # noqa: E402  (needs the path above)


class Kolvane64(Client64):
    """The 64-bit side of the DAQ server module kolvane32, which ships in the package directory."""

    def __init__(self, **kwargs):
        super().__init__("kolvane32", append_sys_path=PACKAGE_DIR, **kwargs)


def main():
    print("This program: Python %s, %d-bit" % (platform.python_version(),
                                               struct.calcsize("P") * 8))
    print("The 32-bit server runs:", Server32.version())
    client = Kolvane64()
    try:
        print("Connected:", client)
        print("Hosted library:", client.lib32_path)
        print("Server process id:", client.metadata["pid"])
    finally:
        client.shutdown_server32()
    print("Stopped:", client)


if __name__ == "__main__":
    main()
