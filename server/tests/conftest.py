"""Fixtures for the end-to-end tests of server32-linux.

The tests start the real i386 executable and speak to it with CPython's own http.client and
pickle, an independent client. Server modules are written into a temporary directory; the hosted
library is kolvane.so from the package directory when it exists, else the i386 libm.
"""
import http.client
import os
import pickle
import socket
import subprocess
import textwrap
import time

import pytest

PACKAGE_DIR = os.environ.get("TESSEL_PACKAGE_DIR", "")
SERVER = os.path.join(PACKAGE_DIR, "server32-linux")
I386_LIBM = "/usr/lib/i386-linux-gnu/libm.so.6"
KOLVANE = os.path.join(PACKAGE_DIR, "kolvane.so")
HOSTED_LIBRARY = KOLVANE if os.path.isfile(KOLVANE) else I386_LIBM

# Generous bounds that only keep a broken server from hanging the suite; never asserted.
PROCESS_WAIT = 120
NETWORK_WAIT = 60

CANNOT_START = "Cannot start the 32-bit server.\n"

# Server modules by file name. RECORD (an environment variable) names a file where a module
# writes what its constructor received.
MODULES = {
    "good.py": """
        import os
        from ovra.tessel import Server32

        class Good(Server32):
            def __init__(self, host, port, quiet, **kwargs):
                super().__init__(os.environ["TESSEL_TEST_LIBRARY"], "cdll", host, port, quiet)
    """,
    "recorder.py": """
        import os
        from ovra.tessel import Server32

        class Recorder(Server32):
            def __init__(self, host, port, quiet, **kwargs):
                with open(os.environ["TESSEL_TEST_RECORD"], "w") as f:
                    f.write(repr((type(self).__name__, host, port, quiet, kwargs)))
                raise ValueError("recorded")
    """,
    "two_classes.py": """
        import os
        from ovra.tessel import Server32

        def record(self, *args, **kwargs):
            with open(os.environ["TESSEL_TEST_RECORD"], "w") as f:
                f.write(type(self).__name__)
            raise ValueError("recorded")

        class alpha(Server32):
            __init__ = record

        class Zeta(Server32):
            __init__ = record

        class Alpha(Server32):
            __init__ = record

        class Unrelated:
            pass
    """,
    "no_class.py": """
        from ovra.tessel import Server32

        class Plain:
            pass
    """,
    "only_base_name.py": """
        import ovra.tessel

        class Server32(ovra.tessel.Server32):
            pass
    """,
    "needs_missing.py": """
        import no_such_dependency
    """,
    "broken.py": """
        raise RuntimeError("the module itself is broken")
    """,
    "bad_signature.py": """
        from ovra.tessel import Server32

        class Bad(Server32):
            def __init__(self, host, port):
                pass
    """,
    "no_super.py": """
        from ovra.tessel import Server32

        class Lazy(Server32):
            def __init__(self, host, port, quiet, **kwargs):
                self.host = host
    """,
    "own_failure.py": """
        from ovra.tessel import Server32

        class Failing(Server32):
            def __init__(self, host, port, quiet, **kwargs):
                raise ValueError("no \u00e9lan")
    """,
    "bad_kind.py": """
        import os
        from ovra.tessel import Server32

        class BadKind(Server32):
            def __init__(self, host, port, quiet, **kwargs):
                super().__init__(os.environ["TESSEL_TEST_LIBRARY"], "FooDLL", host, port, quiet)
    """,
    "missing_library.py": """
        from ovra.tessel import Server32

        class Missing(Server32):
            def __init__(self, host, port, quiet, **kwargs):
                super().__init__("no_such_library_anywhere", None, host, port, quiet)
    """,
    "wrong_base_call.py": """
        from ovra.tessel import Server32

        class WrongCall(Server32):
            def __init__(self, host, port, quiet, **kwargs):
                super().__init__(host, port, quiet)
    """,
}


@pytest.fixture(scope="session", autouse=True)
def server_built():
    if not os.path.isfile(SERVER):
        pytest.exit("server32-linux not found: set TESSEL_PACKAGE_DIR to the package directory", 2)


@pytest.fixture(scope="session")
def modules_dir(tmp_path_factory):
    directory = tmp_path_factory.mktemp("modules")
    for name, text in MODULES.items():
        (directory / name).write_text(textwrap.dedent(text))
    return directory


def server_env(extra=None):
    """The test environment plus extra; a value of None removes the variable."""
    env = dict(os.environ)
    env["TESSEL_TEST_LIBRARY"] = HOSTED_LIBRARY
    for key, value in (extra or {}).items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


def run_server(args, cwd, stdin_text=None, env=None):
    """Runs server32-linux to its end; returns the CompletedProcess (text output)."""
    return subprocess.run([SERVER, *args], cwd=cwd, input=stdin_text, capture_output=True,
                          text=True, env=server_env(env), timeout=PROCESS_WAIT)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RunningServer:
    """A started server32-linux with its standard streams in files."""

    def __init__(self, args, cwd, env=None, port_text=str):
        self.port = free_port()
        self.port_text = port_text(self.port)
        self.cwd = cwd
        self.out_path = cwd / "server.out"
        self.err_path = cwd / "server.err"
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = subprocess.Popen([SERVER, *args, "--port", self.port_text], cwd=cwd,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                         env=server_env(env))
        self._wait_listening()

    def _wait_listening(self):
        deadline = time.monotonic() + PROCESS_WAIT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("server ended at start: " + self.stderr())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("server never listened")

    def stdout(self):
        return self.out_path.read_text()

    def stderr(self):
        return self.err_path.read_text()

    def request(self, method, target):
        """Sends one request; returns (status, body), or (None, None) when no answer came."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=NETWORK_WAIT)
        try:
            conn.request(method, target)
            try:
                response = conn.getresponse()
            except http.client.RemoteDisconnected:
                return None, None
            return response.status, response.read()
        finally:
            conn.close()

    def announce(self, path, protocol=4):
        status, _ = self.request("POST", f"protocol={protocol}&path={path}")
        assert status == 200
        self.exchange = path

    def call(self, target, args=(), kwargs=None, write=True):
        """Writes the arguments, sends GET target; returns (status, body, result or None)."""
        if write:
            with open(self.exchange, "wb") as f:
                pickle.dump(args, f, 4)
                pickle.dump(kwargs or {}, f, 4)
        status, body = self.request("GET", target)
        result = None
        if status == 200:
            with open(self.exchange, "rb") as f:
                result = pickle.load(f)
        return status, body, result

    def send_raw(self, data):
        """Sends raw bytes on a new connection; returns all that comes back until it closes."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=NETWORK_WAIT) as s:
            s.sendall(data)
            chunks = []
            while chunk := s.recv(65536):
                chunks.append(chunk)
            return b"".join(chunks)

    def shutdown(self):
        """Sends the shutdown request and waits for the process; returns its exit status."""
        status, _ = self.request("POST", "-SHUTDOWN-")
        assert status is None  # no status line at all
        return self.proc.wait(PROCESS_WAIT)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(PROCESS_WAIT)


@pytest.fixture
def start_server(tmp_path, modules_dir):
    """Starts servers (good.py unless told otherwise) and always stops them afterwards."""
    started = []

    def start(*args, module="good.py", env=None, port_text=str):
        server = RunningServer(["-m", str(modules_dir / module), *args], tmp_path, env, port_text)
        started.append(server)
        return server

    yield start
    for server in started:
        if server.proc.poll() is None:
            try:
                server.shutdown()
            except Exception:
                pass
        server.kill()


@pytest.fixture
def server(start_server, tmp_path):
    """A running server with an announced exchange file."""
    s = start_server()
    s.announce(str(tmp_path / "exchange.pickle"))
    return s
