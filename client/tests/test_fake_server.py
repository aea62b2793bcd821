"""Client64 against fake_server32.py: the exact command line, the exchange file's content, and
the failure modes a real server does not readily produce."""
import os
import pathlib
import re
import uuid

import pytest


def test_command_line_argument_by_argument(run_fake):
    run = run_fake('''
        result["sys_path"] = sys.path
        result["cwd"] = os.getcwd()
        client = Client64("mods/dev.py", append_sys_path="/x y", append_environ_path=["/e1", "/e2"],
                          a=3.14, b="p;q", c=True)
        result["port"] = client.port
        result["exe"] = os.path.join(os.path.dirname(tessel.__file__), "server32-linux")
    ''')
    r = run.result
    assert run.argv[1:] == [
        "--module", "mods/dev.py", "--host", "127.0.0.1", "--port", str(r["port"]),
        "--append-sys-path", ";".join(r["sys_path"] + ["/x y"]),
        "--append-environ-path", ";".join([r["cwd"], "/e1", "/e2"]),
        "--kwargs", "a=3.14;b=p;q;c=True",
        "--quiet"]
    # The exchange file: a version-4 UUID in the temporary directory, announced before any GET.
    announcement = re.fullmatch(r"POST protocol=4&path=(.*)/([0-9a-f-]{36})\.pickle",
                                run.requests[0])
    assert announcement and announcement[1] == str(run.out)
    assert str(uuid.UUID(announcement[2])) == announcement[2]
    assert uuid.UUID(announcement[2]).version == 4
    assert run.requests[1] == "GET -METADATA-"


def test_command_line_without_options(run_fake):
    run = run_fake('''
        result["sys_path"] = sys.path
        result["cwd"] = os.getcwd()
        from ovra.tessel import get_available_port
        port = get_available_port()
        client = Client64("dev", quiet=False, port=port, append_sys_path=[], host="localhost")
        result["port"] = port
        result["client_port"] = client.port
    ''')
    r = run.result
    assert r["client_port"] == r["port"]
    assert run.argv[1:] == [
        "--module", "dev", "--host", "localhost", "--port", str(r["port"]),
        "--append-sys-path", ";".join(r["sys_path"]),
        "--append-environ-path", r["cwd"]]


def test_exchange_file_carries_arguments_and_result(run_fake):
    run = run_fake('''
        client = Client64("dev")
        result["exchange"] = client.request32("-METADATA-")
        result["empty"] = repr(client.request32("no_arguments"))
        echoed = client.request32("op.name-1", 1, -2.5, "t\\x00\\u00e9", None, True, [1, (2, "x")],
                                  {"k": [None, {}]}, key={"a": (1,)}, other=2**63 - 1)
        result["echoed"] = repr(echoed)
        result["repr"] = repr(client)
        client.shutdown_server32()
        result["left"] = [n for n in os.listdir(os.environ["TMPDIR"]) if n.endswith(".pickle")]
    ''')
    r = run.result
    assert r["exchange"] == {"path": "/fake/lib/libfake.so", "pid": run.pid}
    assert r["empty"] == "{'target': 'no_arguments', 'args': (), 'kwargs': {}}"
    assert r["echoed"] == repr({"target": "op.name-1",
                                "args": (1, -2.5, "t\x00\u00e9", None, True, [1, (2, "x")],
                                         {"k": [None, {}]}),
                                "kwargs": {"key": {"a": (1,)}, "other": 2**63 - 1}})
    assert r["repr"].startswith("<Client64 lib=libfake.so address=127.0.0.1:")
    assert r["left"] == []
    assert run.requests[-1] == "POST -SHUTDOWN-"


def test_unsendable_arguments_fail_before_anything_is_sent(run_fake):
    run = run_fake('''
        client = Client64("dev")
        deep = []
        for _ in range(5000):
            deep = [deep]
        result["failures"] = [failure(lambda: client.request32("op", arg)) for arg in
                              ({1, 2}, {1: "a"}, object(), 2**64, b"bytes", deep)]
        result["keyword"] = failure(lambda: client.request32("op", key=1j))
        result["after"] = client.request32("op")["args"]
    ''')
    kinds = [f[0] for f in run.result["failures"]]
    assert kinds == ["builtins.TypeError", "builtins.TypeError", "builtins.TypeError",
                     "builtins.OverflowError", "builtins.TypeError", "builtins.RecursionError"]
    assert "'set'" in run.result["failures"][0][1]
    assert run.result["keyword"][0] == "builtins.TypeError"
    assert run.result["after"] == []  # tuples come back as lists through JSON
    assert run.requests.count("GET op") == 1


@pytest.mark.parametrize("mode, kind, message, warned", [
    ("not-json", "json.decoder.JSONDecodeError", None, True),
    ("no-value", "builtins.ValueError", None, True),
    ("status-404", "ovra.tessel.Server32Error", "\nT\nN: V", False),
])
def test_error_answers(run_fake, mode, kind, message, warned):
    run = run_fake('''
        client = Client64("dev")
        result["failure"] = failure(lambda: client.request32("read_it"))
        result["connected"] = client.connection is not None
    ''', mode=mode)
    assert run.result["failure"][0] == kind
    if message is not None:
        assert run.result["failure"][1] == message
    assert run.result["connected"]
    warning = ("WARNING: the Kolvane API sent back an ERROR after attempting to process request: "
               "read_it\n")
    assert (warning in run.stdout) == warned


def test_refused_announcement_stops_the_server(run_fake):
    run = run_fake('''
        result["failure"] = failure(lambda: Client64("dev"))
        result["left"] = [n for n in os.listdir(os.environ["TMPDIR"]) if n.endswith(".pickle")]
    ''', mode="refuse-announce")
    assert run.result["failure"] == ["ovra.tessel.Server32Error", "Cannot set pickle info"]
    assert run.requests[-1] == "POST -SHUTDOWN-"
    assert run.result["left"] == []
    assert not pathlib.Path("/proc/%d" % run.pid).exists()


def test_startup_timeout_ends_a_child_that_never_listens(run_fake):
    run = run_fake('''
        port = tessel.get_available_port()
        result["failure"] = failure(lambda: Client64("dev", timeout=0.3, port=port))
        result["port"] = port
        result["family"] = issubclass(tessel.ConnectionTimeoutError, OSError)
    ''', mode="never-listen")
    assert run.result["failure"] == [
        "ovra.tessel.ConnectionTimeoutError",
        "Timeout after 0.3 seconds. Could not connect to 127.0.0.1:%d" % run.result["port"]]
    assert run.stdout == "ERROR: connection time out!!\n"
    assert not pathlib.Path("/proc/%d" % run.pid).exists()
