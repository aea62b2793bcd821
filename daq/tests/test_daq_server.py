"""The DAQ layer through the real server: server32-linux hosting kolvane32.py, spoken to with
CPython's own pickle and http.client, against the simulated driver."""
import http.client
import json
import os
import pickle
import socket
import subprocess
import tempfile
import time

import pytest

PACKAGE_DIR = os.environ.get("TESSEL_PACKAGE_DIR", "")
SERVER = os.path.join(PACKAGE_DIR, "server32-linux")
MODULE = os.path.join(PACKAGE_DIR, "kolvane32.py")
SERIALS = "439041101,305419896"  # 1a2b3c4d and 12345678
GUARD = ("You must call open_daq_device() to open a DAQ before attempting to use this "
         "function.")
DOUBLE_CLOSE = ("Non-fatal error: Please close_daq_device() only once. It appears you have "
                "attempted to close the same DAQ twice in a row. Alternatively, you attempted "
                "to close_daq_device() without first performing open_daq_device().")

pytestmark = pytest.mark.skipif(not os.path.exists(SERVER),
                                reason="server32-linux is not built yet")


class RequestFailed(Exception):
    """A GET answered 500: carries the error body's three members."""

    def __init__(self, body):
        super().__init__(body["value"])
        self.name, self.value, self.traceback = body["name"], body["value"], body["traceback"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """One server32-linux process hosting the DAQ module, with its exchange file announced."""

    def __init__(self, workdir, env=None):
        self.port = free_port()
        self.exchange = os.path.join(workdir, "exchange-%d.pickle" % self.port)
        self.stderr_path = os.path.join(workdir, "stderr-%d.txt" % self.port)
        environ = dict(os.environ, KOLVANE_SIM_DEVICES=SERIALS,
                       KOLVANE_SIM_STATE=os.path.join(workdir, "state"))
        environ.update(env or {})
        self._stderr = open(self.stderr_path, "wb")
        self.process = subprocess.Popen(
            [SERVER, "-m", MODULE, "--host", "127.0.0.1", "--port", str(self.port), "--quiet"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self._stderr,
            env=environ)
        self._wait_for_port()
        status, _ = self._request("POST", "protocol=4&path=" + self.exchange)
        assert status == 200

    def _wait_for_port(self):
        deadline = time.monotonic() + 120  # generous: the server runs under emulation
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("server exited: " + self.stderr())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("server did not start listening")

    def _request(self, method, target):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        try:
            conn.request(method, target)
            response = conn.getresponse()
            return response.status, response.read()
        finally:
            conn.close()

    def call(self, name, *args, **kwargs):
        """GET name with the arguments in the exchange file; the result, or RequestFailed."""
        with open(self.exchange, "wb") as f:
            pickle.dump(args, f, protocol=4)
            pickle.dump(kwargs, f, protocol=4)
        status, body = self._request("GET", name)
        if status != 200:
            assert status == 500
            raise RequestFailed(json.loads(body))
        with open(self.exchange, "rb") as f:
            return pickle.load(f)

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        try:
            self._request("POST", "-SHUTDOWN-")
        except (http.client.HTTPException, ConnectionError):
            pass  # the shutdown request gets no answer
        try:
            self.process.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self._stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


@pytest.fixture
def workdir():
    with tempfile.TemporaryDirectory() as d:
        yield d


def test_calibration_text_round_trip_across_two_servers(workdir):
    text = "1.5,0.25,2,0.5,3,0.75,4,1,5,1.25,6,1.5,7,1.75,8,2,-0.25,0.125,x,y"
    with Server(workdir) as server:
        server.call("instantiate_daq_object", 1)
        assert server.call("open_uncal_daq_device", 1, "1a2b3c4d") is None
        assert server.call("write_user_cal_memory", 1, mem_string=text) is None
        server.call("close_daq_device", 1)
    with Server(workdir) as server:
        server.call("instantiate_daq_object", "dev")
        server.call("open_daq_device", "dev", daq_serial_num="1a2b3c4d")
        memory = server.call("get_user_cal_memory", "dev")
        assert memory == text + "\0" * (256 - len(text))
        assert server.call("set_calibration", "dev") is True
        # The other device's memory was never written: its text is all NULs.
        server.call("close_daq_device", "dev")
        server.call("open_uncal_daq_device", "dev", 305419896)
        assert server.call("get_user_cal_memory", "dev") == "\0" * 256
        server.call("close_daq_device", "dev")


def test_session_results_and_non_ascii_memory(workdir):
    with Server(workdir) as server:
        server.call("instantiate_daq_object", 7)
        assert server.call("list_all_daqs", 7) == ["1a2b3c4d", "12345678"]
        assert isinstance(server.call("get_driver_version", 7), float)
        server.call("open_uncal_daq_device", 7)
        assert server.call("get_all_version_info", 7) == [
            ["Serial Number", "1a2b3c4d"], ["Hardware Version", "1.10"],
            ["Firmware Version", "2.6"], ["Bootloader Version", "4.1"], ["Product Type", "9"]]
        server.call("write_user_cal_memory", 7, "\u00e9")  # two UTF-8 bytes, each a character
        assert server.call("get_user_cal_memory", 7) == "\u00c3\u00a9" + "\0" * 254
        server.call("close_daq_device", 7)


def test_refusals_and_failures_in_the_error_body(workdir):
    with Server(workdir) as server:
        server.call("instantiate_daq_object", 1)
        with pytest.raises(RequestFailed) as closed:
            server.call("get_serial_number", 1)
        assert (closed.value.name, closed.value.value) == ("DAQException", GUARD)
        assert "in get_serial_number" in closed.value.traceback

        with pytest.raises(RequestFailed) as missing:
            server.call("open_daq_device", 1, "ffffffff")
        assert missing.value.name == "DAQException"
        assert missing.value.value == ("Failed to open the DAQ Device. Error 1007: DAQ device "
                                       "not connected to computer.")
        first_line = missing.value.traceback.splitlines()[0]
        assert first_line.startswith("  File '") and first_line.endswith(", in open_daq_device")
        assert "daqdevice.cpp" in first_line

        server.call("open_uncal_daq_device", 1)
        refusals = [
            (("list_all_daqs", 1), {}, "DAQException",
             "DAQ Device currently OPEN. The DAQ Device must be closed using close_daq_device() "
             "before running list_all_daqs()."),
            (("write_user_cal_memory", 1, "a" * 257), {}, "DAQException",
             "mem_string supplied to write_user_cal_memory must be 256 characters or less in "
             "length."),
            (("write_user_cal_memory", 1, "\u00e9" * 200), {}, "ValueError", None),
            (("write_user_cal_memory", 1, ["abc"]), {}, "TypeError", None),
            (("write_user_cal_memory", 1), {}, "TypeError", None),
            (("open_daq_device", 1), {"serial": 1}, "TypeError", None),
        ]
        for args, kwargs, name, value in refusals:
            with pytest.raises(RequestFailed) as refused:
                server.call(*args, **kwargs)
            assert refused.value.name == name, args
            if value is not None:
                assert refused.value.value == value
        # None of the refused writes reached the memory.
        assert server.call("get_user_cal_memory", 1) == "\0" * 256
        server.call("close_daq_device", 1)


def test_reset_closes_and_a_second_close_warns(workdir):
    with Server(workdir) as server:
        server.call("instantiate_daq_object", 1)
        server.call("open_uncal_daq_device", 1)
        assert server.call("reset_hardware_and_close_daq", 1) is None
        assert server.call("close_daq_device", 1) is None
        with pytest.raises(RequestFailed) as closed:
            server.call("reset_hardware_and_close_daq", 1)
        assert closed.value.value == GUARD
    assert server.stderr().splitlines().count(DOUBLE_CLOSE) == 1
