"""A running server32-linux: start and stop lines, --quiet, Ctrl+C, the shutdown request."""
import os
import signal
import socket
import time

import pytest

from conftest import HOSTED_LIBRARY, PROCESS_WAIT


def start_lines(server):
    return (f"Serving {os.path.basename(HOSTED_LIBRARY)!r} on "
            f"http://127.0.0.1:{server.port_text}\n")


def wait_for_start_lines(server):
    """Serving begins once the start lines are out (the port opens earlier, in the constructor)."""
    deadline = time.monotonic() + PROCESS_WAIT
    while "\nServing " not in server.stdout() and time.monotonic() < deadline:
        time.sleep(0.05)


@pytest.mark.parametrize("port_text", [str, lambda port: f"0{port}", lambda port: f" {port} "])
def test_start_and_stop_lines_show_the_port_as_given(port_text, start_server):
    server = start_server(port_text=port_text)
    wait_for_start_lines(server)
    first, rest = server.stdout().split("\n", 1)
    assert first.startswith("Python 3.11")
    assert rest == start_lines(server)
    assert server.shutdown() == 0
    assert server.stdout().endswith(f"\nStopped http://127.0.0.1:{server.port_text}\n")
    assert server.stderr() == ""


def test_quiet_discards_standard_output_only(start_server, tmp_path):
    server = start_server("--quiet")
    server.announce(str(tmp_path / "exchange.pickle"))
    assert server.call("no_such_device_operation", (7,))[0] == 200  # prints the ERROR lines
    assert server.shutdown() == 0
    assert server.stdout() == ""
    assert server.stderr() == ""


def test_ctrl_c_stops_serving_with_status_0(start_server):
    server = start_server()
    wait_for_start_lines(server)
    server.proc.send_signal(signal.SIGINT)
    assert server.proc.wait(PROCESS_WAIT) == 0
    assert server.stdout().split("\n", 1)[1] == (
        start_lines(server) + f"KeyboardInterrupt -- Stopped http://127.0.0.1:{server.port}\n")
    assert server.stderr() == ""


def test_ctrl_c_breaks_off_a_silent_connection(start_server):
    server = start_server()
    wait_for_start_lines(server)
    with socket.create_connection(("127.0.0.1", server.port)) as silent:
        silent.sendall(b"GET -METADATA-")  # no line end: the server waits for the rest
        time.sleep(1)  # let the serving loop take the connection and block on it
        server.proc.send_signal(signal.SIGINT)
        assert server.proc.wait(PROCESS_WAIT) == 0
    assert server.stdout().endswith(f"KeyboardInterrupt -- Stopped http://127.0.0.1:{server.port}\n")
