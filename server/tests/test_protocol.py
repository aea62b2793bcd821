"""The request protocol, spoken with CPython's http.client and pickle."""
import json
import os
import pickle
import re
import socket

import pytest

from conftest import HOSTED_LIBRARY

TRACEBACK = re.compile(r"  File '[^']+\.cpp', line \d+, in \w+")
HINT_TAIL = ("\nKolvane Driver NOT INSTALLED PROPERLY. \n"
             "Please see Install Kolvane in the Kolvane Docs. \n")


def error_of(body):
    """The error body's members, checking its fixed layout on the way."""
    text = body.decode("ascii")  # every non-ASCII character arrives escaped
    error = json.loads(text)
    assert list(error) == ["name", "value", "traceback"]
    assert text == ('{"name": ' + json.dumps(error["name"]) + ', "value": ' +
                    json.dumps(error["value"]) + ', "traceback": ' +
                    json.dumps(error["traceback"]) + "}")
    assert TRACEBACK.fullmatch(error["traceback"]), error["traceback"]
    return error


def test_metadata_needs_an_announcement(start_server, tmp_path):
    server = start_server()
    status, body = server.request("GET", "-METADATA-")
    assert status == 500
    assert error_of(body)["name"] == "RuntimeError"
    assert server.stdout().endswith("RuntimeError: " + error_of(body)["value"] + "\n")
    exchange = tmp_path / "never-written.pickle"
    server.announce(str(exchange))
    status, body, result = server.call("-METADATA-", write=False)
    assert (status, body) == (200, b"")
    assert result == {"path": HOSTED_LIBRARY, "pid": server.proc.pid}
    assert list(result) == ["path", "pid"]


# (announcement target, status, exchange file that a later metadata request writes, protocol)
ANNOUNCEMENTS = [
    ("protocol=4&path={dir}/a.pickle", 200, "a.pickle", 4),
    ("protocol=04&path={dir}/a&b", 200, "a&b", 4),
    ("protocol=2&path={dir}/p2", 200, "p2", 2),
    ("protocol=3&path={dir}/p3", 200, "p3", 3),
    ("protocol=5&path={dir}/p5", 200, "p5", 5),
    ("protocol=4&path=relative.pickle", 200, "relative.pickle", 4),
    ("protocol=&path={dir}/x", 500, None, None),
    ("xprotocol=4&path={dir}/x", 500, None, None),
    ("protocol=4path={dir}/x", 500, None, None),
    ("protocol=4&PATH={dir}/x", 500, None, None),
    ("protocol=99999999999999999999999999999999&path={dir}/x", 500, None, None),
    ("-shutdown-", 500, None, None),
]


@pytest.mark.parametrize("target, status, written, protocol", ANNOUNCEMENTS)
def test_announcement(target, status, written, protocol, start_server, tmp_path):
    server = start_server()
    assert server.request("POST", target.format(dir=tmp_path)) == (status, b"")
    metadata_status, _ = server.request("GET", "-METADATA-")
    if written is None:
        assert metadata_status == 500  # nothing was announced
        return
    assert metadata_status == 200
    data = (tmp_path / written).read_bytes()
    assert data[:2] == bytes([0x80, protocol])
    assert pickle.loads(data) == {"path": HOSTED_LIBRARY, "pid": server.proc.pid}


def test_later_announcement_replaces_the_earlier(server, tmp_path):
    server.announce(str(tmp_path / "second.pickle"), protocol=3)
    assert server.call("-METADATA-", write=False)[0] == 200
    assert (tmp_path / "second.pickle").read_bytes()[:2] == b"\x80\x03"


def test_empty_path_fails_every_get(server):
    assert server.request("POST", "protocol=4&path=") == (200, b"")
    status, body = server.request("GET", "-METADATA-")
    assert status == 500
    error = error_of(body)
    assert (error["name"], error["value"]) == (
        "FileNotFoundError", "[Errno 2] No such file or directory: ''")


def test_result_replaces_a_longer_content(server):
    with open(server.exchange, "wb") as f:
        f.write(b"x" * 100000)
    status, _, result = server.call("-METADATA-", write=False)
    assert status == 200
    assert os.path.getsize(server.exchange) == len(pickle.dumps(result, 4))


def test_unsupported_protocol_empties_the_file(server, tmp_path):
    server.announce(str(tmp_path / "p9.pickle"), protocol=9)
    (tmp_path / "p9.pickle").write_bytes(b"previous content")
    status, body = server.request("GET", "-METADATA-")
    assert status == 500
    error = error_of(body)
    assert error["name"] == "Exception"
    assert error["value"].startswith("Original Exception: ")
    assert HINT_TAIL in error["value"]
    lines = error["value"].split("\n")
    assert len(lines) == 6 and lines[-1] == ""
    assert lines[3].startswith("Kolvane Docs: ") and lines[3].endswith(" ")
    assert lines[4].startswith("You can email support at: ") and lines[4].endswith(" ")
    assert (tmp_path / "p9.pickle").read_bytes() == b""
    assert server.stdout().endswith("Exception: " + error["value"] + "\n")


class Evil:
    """Unpickles as os.system("touch <marker>")."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return os.system, (f"touch {self.marker}",)


# (what the exchange file holds, the failure's name)
BAD_FILES = [
    (b"", "UnpicklingError"),
    (pickle.dumps((1,), 4), "UnpicklingError"),  # one value only
    (b"not a pickle at all", "UnpicklingError"),
    (pickle.dumps((1,), 4)[:-3], "UnpicklingError"),  # truncated
    (pickle.dumps([1], 4) + pickle.dumps("kwargs", 4), "TypeError"),
    (pickle.dumps(5, 4) + pickle.dumps({}, 4), "TypeError"),
]


@pytest.mark.parametrize("content, name", BAD_FILES)
def test_unreadable_exchange_file_fails_and_is_left_alone(content, name, server):
    with open(server.exchange, "wb") as f:
        f.write(content)
    status, body = server.request("GET", "read_analog_input")
    assert (status, error_of(body)["name"]) == (500, name)
    with open(server.exchange, "rb") as f:
        assert f.read() == content


def test_hostile_exchange_file_runs_nothing(server, tmp_path):
    marker = tmp_path / "marker"
    with open(server.exchange, "wb") as f:
        pickle.dump((Evil(marker),), f, 4)
        pickle.dump({}, f, 4)
    status, body = server.request("GET", "read_analog_input")
    assert status == 500
    assert error_of(body)["name"] == "UnpicklingError"
    assert not marker.exists()
    assert server.call("-METADATA-", write=False)[0] == 200  # still serving


def test_missing_exchange_file(server, tmp_path):
    server.announce(str(tmp_path / "missing" / "x.pickle"))
    status, body = server.request("GET", "read_analog_input")
    error = error_of(body)
    assert (status, error["name"]) == (500, "FileNotFoundError")
    assert error["value"] == f"[Errno 2] No such file or directory: '{tmp_path}/missing/x.pickle'"


def test_non_ascii_message_arrives_escaped(start_server):
    server = start_server()
    # http.client refuses non-ASCII targets; the request line is read as ISO-8859-1.
    answer = server.send_raw(b"POST protocol=4&path=/nonexistent/caf\xe9 HTTP/1.0\r\n\r\n")
    assert answer.startswith(b"HTTP/1.0 200 OK\r\n")
    status, body = server.request("GET", "-METADATA-")
    assert status == 500
    assert b"caf\\u00e9" in body
    assert error_of(body)["value"] == "[Errno 2] No such file or directory: '/nonexistent/caf\u00e9'"


@pytest.mark.parametrize("args, details", [
    ((), "ERROR details: method:  read_analog_input args: "),
    ((1, "a b", 2.5, None, True, [1, "x"], {"k": (1,)}),
     "ERROR details: method:  read_analog_input args:  1 a b 2.5 None True [1, 'x'] {'k': (1,)}"),
])
def test_no_matching_device(args, details, server):
    status, body, result = server.call("read_analog_input", args, {"channel": 1})
    assert (status, body, result) == (200, b"", None)
    assert server.stdout().endswith(
        "ERROR: 32bit server unable to find matching unique_daq_id to apply method to.\n"
        + details + "\n")


def has_factory(server):
    status, body, _ = server.call("instantiate_daq_object", (0,))
    if status == 200:
        return True
    error = error_of(body)
    assert error["name"] == "RuntimeError" and "no device factory" in error["value"]
    return False


def test_without_the_daq_layer_no_device_can_be_made(server):
    if has_factory(server):
        pytest.skip("this server has the DAQ layer")
    assert server.call("get_local_id", (0,))[:2] == (200, b"")  # the registry stayed empty


def test_device_ids_compare_by_value(server):
    if not has_factory(server):
        pytest.skip("this server has no DAQ layer")
    assert server.call("instantiate_daq_object", (1,)) == (200, b"", None)
    # An operation that needs an open device fails inside the device: the device was found.
    for found_id in (1, 1.0, True):
        status, body, _ = server.call("get_local_id", (found_id,))
        error = error_of(body)
        assert (status, error["name"]) == (500, "DAQException")
        assert error["traceback"].endswith(", in get_local_id")
        assert error["value"] == ("You must call open_daq_device() to open a DAQ before "
                                  "attempting to use this function.")
    status, body, result = server.call("get_local_id", ("1",))
    assert (status, result) == (200, None)
    assert server.stdout().endswith("ERROR details: method:  get_local_id args:  1\n")


@pytest.mark.parametrize("target, args, kwargs, name", [
    ("continually_read_and_save_stream", (0,), {}, "AttributeError"),
    ("no_such_operation", (0,), {}, "AttributeError"),
    ("get_local_id", (0, 1), {}, "TypeError"),
    ("get_local_id", (0,), {"bogus": 1}, "TypeError"),
    ("get_local_id", (), {}, "IndexError"),
    ("instantiate_daq_object", (), {}, "IndexError"),
])
def test_requests_that_do_not_fit(target, args, kwargs, name, server):
    if not has_factory(server):
        pytest.skip("this server has no DAQ layer")
    status, body, _ = server.call(target, args, kwargs)
    error = error_of(body)
    assert (status, error["name"]) == (500, name)
    assert "request_handler.cpp" in error["traceback"]
    assert server.call("-METADATA-", write=False)[0] == 200  # still serving


def test_other_posts_answer_500_without_body(server):
    assert server.request("POST", "read_analog_input") == (500, b"")
    assert server.request("POST", "-METADATA-") == (500, b"")


def response_parts(answer):
    head, _, body = answer.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = dict(line.split(": ", 1) for line in lines[1:])
    return lines[0], headers, body


@pytest.mark.parametrize("request_bytes, status_line", [
    (b"GARBAGE\r\n\r\n", "HTTP/1.0 400 Bad request syntax ('GARBAGE')"),
    (b"GET a b HTTP/1.1\r\n\r\n", "HTTP/1.0 400 Bad request syntax ('GET a b HTTP/1.1')"),
    (b"GET x FTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad request version ('FTP/1.0')"),
    (b"POST -SHUTDOWN-\r\n\r\n", "HTTP/1.0 400 Bad HTTP/0.9 request type ('POST')"),
    (b"GET x HTTP/2.0\r\n\r\n", "HTTP/1.0 505 Invalid HTTP version (2.0)"),
    (b"PUT -SHUTDOWN- HTTP/1.1\r\n\r\n", "HTTP/1.0 501 Unsupported method ('PUT')"),
    (b"get -METADATA- HTTP/1.1\r\n\r\n", "HTTP/1.0 501 Unsupported method ('get')"),
    (b"GET /" + b"a" * 70000 + b" HTTP/1.1\r\n\r\n", "HTTP/1.0 414 Request-URI Too Long"),
    (b"GET x HTTP/1.1\r\nX: " + b"a" * 70000 + b"\r\n\r\n", "HTTP/1.0 431 Line too long"),
    (b"GET x HTTP/1.1\r\n" + b"X: y\r\n" * 101 + b"\r\n", "HTTP/1.0 431 Too many headers"),
])
def test_http_layer_errors_and_the_server_goes_on(request_bytes, status_line, server):
    status, headers, body = response_parts(server.send_raw(request_bytes))
    assert status == status_line
    assert headers["Content-Type"] == "text/html;charset=utf-8"
    assert headers["Content-Length"] == str(len(body))
    assert headers["Connection"] == "close"
    assert {"Server", "Date"} <= set(headers)
    assert body.startswith(b"<!DOCTYPE html>")
    assert server.call("-METADATA-", write=False)[0] == 200


def test_answers_are_http_1_0_with_standard_headers(server):
    status, headers, body = response_parts(
        server.send_raw(b"GET -METADATA- HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n"))
    assert status == "HTTP/1.0 200 OK"
    assert {"Server", "Date"} == set(headers)
    assert body == b""
    status, _, body = response_parts(server.send_raw(b"GET -METADATA-\r\n\r\n"))
    assert status == "HTTP/1.0 200 OK"  # the old form without a version works too


def test_peers_that_go_away_stop_nothing(server):
    for data in (b"", b"GET -MET", b"GET -METADATA- HTTP/1.1\r\n\r\n"):
        with socket.create_connection(("127.0.0.1", server.port)) as s:
            s.sendall(data)
            s.shutdown(socket.SHUT_RDWR)
    assert server.call("-METADATA-", write=False)[0] == 200
