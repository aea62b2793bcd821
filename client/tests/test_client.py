"""Client64 from Python, end to end with the real 32-bit server running recorder32."""
import http.client
import json
import os
import pathlib
import re
import shlex
import signal
import sys

import pytest

from conftest import HERE, SERVER_EXE

WARNING = "WARNING: the Kolvane API sent back an ERROR after attempting to process request: "


def alive(pid):
    return pathlib.Path("/proc/%d" % pid).exists()


def test_start_metadata_and_command_line(start_client, tessel, record_file):
    class Math64(tessel.Client64):
        def metadata_again(self):
            return self.request32(tessel.METADATA)

    client = start_client(cls=Math64, rpc_timeout=30, answer=42, label="x y")
    meta = client.metadata
    assert set(meta) == {"path", "pid"}
    assert client.lib32_path == meta["path"] and meta["path"].endswith("libm.so.6")
    assert alive(meta["pid"])
    assert client.metadata_again() == meta
    assert client.host == "127.0.0.1" and tessel.port_in_use(client.port)
    assert (client.connection.host, client.connection.port) == ("127.0.0.1", client.port)
    assert client.connection.timeout == 30
    assert repr(client) == "<Math64 lib=libm.so.6 address=127.0.0.1:%d>" % client.port

    record = json.loads(record_file.read_text())
    argv = record["argv"]
    assert argv[argv.index("--append-sys-path") + 1] == ";".join(sys.path + [str(HERE)])
    assert argv[argv.index("--append-environ-path") + 1] == os.getcwd()
    assert argv[-3:] == ["--kwargs", "answer=42;label=x y", "--quiet"]
    assert record["kwargs"] == {"answer": "42", "label": "x y"}
    # The 64-bit package is on the server's sys.path, yet the server module got the server's own
    # built-in ovra.tessel.
    assert record["tessel_file"] is None and record["has_load_library"]


def test_no_keyword_options_and_not_quiet(start_client, record_file):
    start_client(quiet=False)
    record = json.loads(record_file.read_text())
    assert "--kwargs" not in record["argv"] and "--quiet" not in record["argv"]
    assert record["kwargs"] == {} and record["quiet"] is False


def test_failed_request_raises_server32_error(start_client, tessel, capsys, exchange_dir):
    client = start_client()
    capsys.readouterr()
    with pytest.raises(tessel.Server32Error) as info:
        client.request32("instantiate_daq_object")  # no device id: fails on the server
    error = info.value
    assert error.name and error.value and error.traceback.startswith("  File ")
    assert str(error) == "\n%s\n%s: %s" % (error.traceback, error.name, error.value)
    assert capsys.readouterr().out == WARNING + "instantiate_daq_object\n"
    assert client.request32(tessel.METADATA) == client.metadata  # still serving
    client.shutdown_server32()
    assert list(exchange_dir.iterdir()) == []


def test_response_timeout_then_shutdown(start_client, tessel, exchange_dir):
    client = start_client(rpc_timeout=0.5)
    pid = client.metadata["pid"]
    os.kill(pid, signal.SIGSTOP)
    try:
        with pytest.raises(tessel.ResponseTimeoutError) as info:
            client.request32("read_it", 1)
        assert str(info.value) == ("Waiting for the response from the 'read_it' request timed out "
                                   "after 0.5 seconds")
        with pytest.raises(http.client.CannotSendRequest):
            client.request32("read_it", 2)
    finally:
        os.kill(pid, signal.SIGCONT)
    client.shutdown_server32()  # on a fresh connection without the time-out
    assert not alive(pid)
    assert client.connection is None
    assert list(exchange_dir.iterdir()) == []


def test_kill_timeout_terminates_a_stopped_server(start_client, capsys):
    client = start_client()
    pid = client.metadata["pid"]
    capsys.readouterr()
    os.kill(pid, signal.SIGSTOP)
    with pytest.warns(UserWarning, match="^killed the 32-bit server using brute force$"):
        client.shutdown_server32(kill_timeout=0.5)
    assert capsys.readouterr().out == "Process kill timeout exceeded.. performing hard shutdown\n"
    assert not alive(pid)
    assert client.connection is None


def test_shutdown_twice_and_requests_after(start_client, tessel, exchange_dir):
    client = start_client()
    pid = client.metadata["pid"]
    assert len(list(exchange_dir.glob("*.pickle"))) == 1
    client.shutdown_server32()
    client.shutdown_server32()
    assert not alive(pid)
    assert list(exchange_dir.iterdir()) == []
    with pytest.raises(tessel.Server32Error, match="^The 32-bit server is not active$"):
        client.request32(tessel.METADATA)
    for accessor in ("host", "port"):
        with pytest.raises(tessel.Server32Error):
            getattr(client, accessor)
    assert repr(client) == "<Client64 lib=None address=None>"
    assert client.lib32_path.endswith("libm.so.6")


def test_negative_startup_timeout(tessel, capsys):
    port = tessel.get_available_port()
    with pytest.raises(tessel.ConnectionTimeoutError) as info:
        tessel.Client64("recorder32", append_sys_path=str(HERE), timeout=-1, port=port)
    assert str(info.value) == "Timeout after -1.0 seconds. Could not connect to 127.0.0.1:%d" % port
    assert capsys.readouterr().out == "ERROR: connection time out!!\n"
    assert not tessel.port_in_use(port)  # the late server was stopped


def test_path_options_of_another_kind(tessel):
    for options, name in (({"append_sys_path": 5}, "append_sys_path"),
                          ({"append_environ_path": {"a": 1}}, "append_environ_path"),
                          ({"append_sys_path": 5, "append_environ_path": 5}, "append_sys_path")):
        with pytest.raises(TypeError, match="^%s must be a str, list or tuple$" % name):
            tessel.Client64("recorder32", **options)


@pytest.mark.parametrize("kind, family", [
    ("ConnectionTimeoutError", OSError),
    ("ResponseTimeoutError", OSError),
    ("Server32Error", http.client.HTTPException),
])
def test_failure_families(tessel, kind, family):
    assert issubclass(getattr(tessel, kind), family)


def test_server32_version(tessel):
    assert re.match(r"Python 3\.11\.\d+", tessel.Server32.version())


def test_interactive_console_command(tessel, tmp_path, monkeypatch):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    record = tmp_path / "arguments"
    terminal = bin_dir / "gnome-terminal"
    terminal.write_text('#!/bin/sh\nfor a in "$@"; do printf "%%s\\n" "$a"; done > %s\n' % record)
    terminal.chmod(0o755)
    monkeypatch.setenv("PATH", "%s:%s" % (bin_dir, os.environ["PATH"]))
    tessel.Server32.interactive_console()
    exe = os.path.realpath(SERVER_EXE)
    assert record.read_text().splitlines() == ["--command=%s --interactive" % shlex.quote(exe)]
