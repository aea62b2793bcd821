"""Fixtures of the client's end-to-end tests: the built package, the real 32-bit server with the
test server module, and a copy of the package whose server32-linux is fake_server32.py."""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

HERE = pathlib.Path(__file__).resolve().parent
PACKAGE_DIR = pathlib.Path(os.environ["TESSEL_PACKAGE_DIR"])
SERVER_EXE = PACKAGE_DIR / "server32-linux"


@pytest.fixture
def tessel():
    import ovra.tessel
    return ovra.tessel


@pytest.fixture
def record_file(tmp_path, monkeypatch):
    """The file into which recorder32 (run by the real server) writes what it received."""
    path = tmp_path / "record.json"
    monkeypatch.setenv("TESSEL_CLIENT_RECORD", str(path))
    return path


@pytest.fixture
def exchange_dir(tmp_path, monkeypatch):
    """A temporary directory of its own, so the client's exchange file can be found in it."""
    path = tmp_path / "exchange"
    path.mkdir()
    monkeypatch.setenv("TMPDIR", str(path))
    return path


@pytest.fixture
def start_client(tessel, exchange_dir):
    """Starts clients of recorder32 on the real server and shuts them all down afterwards."""
    if not SERVER_EXE.exists():
        pytest.fail("%s has not been built" % SERVER_EXE)
    clients = []

    def start(cls=None, **options):
        options.setdefault("append_sys_path", str(HERE))
        client = (cls or tessel.Client64)("recorder32", **options)
        clients.append(client)
        return client

    yield start
    for client in clients:
        client.shutdown_server32(kill_timeout=30)


class FakeRun:
    def __init__(self, out, completed):
        self.out = out  # also the temporary directory of the exchange file
        self.stdout = completed.stdout
        self.stderr = completed.stderr
        result = out / "result.json"
        assert result.exists(), "the script died:\n" + completed.stderr
        self.result = json.loads(result.read_text())
        argv = out / "argv.json"
        self.argv = json.loads(argv.read_text()) if argv.exists() else None
        log = out / "requests.log"
        self.requests = log.read_text().splitlines() if log.exists() else []
        pid = out / "pid"
        self.pid = int(pid.read_text()) if pid.exists() else None


SCRIPT_HEAD = '''
import json, os, sys
import ovra.tessel as tessel
from ovra.tessel import Client64

def failure(action):
    """[qualified class name, str] of what action raises, or None."""
    try:
        action()
    except BaseException as e:
        return [type(e).__module__ + "." + type(e).__qualname__, str(e)]
    return None

result = {}
'''


@pytest.fixture
def run_fake(tmp_path):
    """Runs a Python snippet in a fresh interpreter whose ovra.tessel starts fake_server32.py.
    The snippet fills the dict `result`; returns a FakeRun."""
    package = tmp_path / "pkg" / "ovra"
    package.mkdir(parents=True)
    for item in PACKAGE_DIR.iterdir():
        if item.suffix == ".so" or item.name == "__init__.py":
            shutil.copy2(item, package / item.name)
    exe = package / "server32-linux"
    exe.write_text('#!/bin/sh\nexec %s %s "$@"\n' % (sys.executable, HERE / "fake_server32.py"))
    exe.chmod(0o755)
    out = tmp_path / "out"
    out.mkdir()

    def run(code, mode="echo", env=None):
        script = tmp_path / "scenario.py"
        script.write_text(SCRIPT_HEAD + textwrap.dedent(code) +
                          "\njson.dump(result, open(%r, 'w'))\n" % str(out / "result.json"))
        environment = dict(os.environ, PYTHONPATH=str(package.parent), FAKE_SERVER32_MODE=mode,
                           FAKE_SERVER32_DIR=str(out), TMPDIR=str(out))
        environment.update(env or {})
        completed = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=environment,
                                   capture_output=True, text=True, timeout=300)
        return FakeRun(out, completed)

    return run
