#!/usr/bin/env python3
"""Tessel demo: a 64-bit Python program that uses a 32-bit library through the 32-bit server.

It starts server32-linux with the DAQ server module kolvane32 through its own Client64 subclass,
prints the server's Python version, the hosted library and the server's process id, lists the
attached (simulated) devices, opens the first, prints its identity and calibration memory, closes
it and stops the server again. Run it after building: `python3 examples/demo.py` finds the built package in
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
    """The 64-bit side of the DAQ server module kolvane32, which ships in the package directory.

    Every device operation is one request32 call whose first argument is the device id."""

    def __init__(self, device_id=1, **kwargs):
        super().__init__("kolvane32", append_sys_path=PACKAGE_DIR, **kwargs)
        self.device_id = device_id
        self.request32("instantiate_daq_object", device_id)

    def device(self, operation, *args, **kwargs):
        return self.request32(operation, self.device_id, *args, **kwargs)


def main():
    print("This program: Python %s, %d-bit" % (platform.python_version(),
                                               struct.calcsize("P") * 8))
    print("The 32-bit server runs:", Server32.version())
    daq = Kolvane64()
    try:
        print("Connected:", daq)
        print("Hosted library:", daq.lib32_path)
        print("Server process id:", daq.metadata["pid"])
        print("Driver version:", daq.device("get_driver_version"))
        serials = daq.device("list_all_daqs")
        print("Attached devices:", ", ".join(serials) or "none")
        if serials:
            daq.device("open_daq_device")
            for label, value in daq.device("get_all_version_info"):
                print("  %-20s %s" % (label + ":", value))
            memory = daq.device("get_user_cal_memory").rstrip("\0")
            print("  %-20s %s" % ("Calibration memory:", memory or "empty (the default calibration applies)"))
            daq.device("close_daq_device")
            print("Device closed.")
    finally:
        daq.shutdown_server32()
    print("Stopped:", daq)


if __name__ == "__main__":
    main()
