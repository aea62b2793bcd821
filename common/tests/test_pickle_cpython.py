"""Cross-check of the C++ pickle codec against CPython's own pickle module, both ways.

pickle_echo (built with the caller side) reads pickles back to back from stdin and writes each
value again with the protocol given on its command line, or prints "Kind: message" on stderr and
exits with 1.
"""
import io
import math
import os
import pickle
import pickletools
import struct
import subprocess

import pytest

PROTOCOLS = (2, 3, 4, 5)


@pytest.fixture(scope="module")
def echo():
    build = os.environ.get("TESSEL_BUILD_DIR")
    assert build, "TESSEL_BUILD_DIR must name the build directory"
    tool = os.path.join(build, "common", "pickle_echo")
    assert os.access(tool, os.X_OK), f"{tool} is not built"

    def run(data, protocol):
        return subprocess.run([tool, str(protocol)], input=data, capture_output=True, timeout=60)

    return run


def same(a, b):
    """Equality that also holds kinds, float bits (nan, -0.0) and dict order."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return struct.pack("<d", a) == struct.pack("<d", b)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b


def fresh(v):
    """A copy of v with no object shared, so that CPython writes no memo reference for it."""
    if isinstance(v, list):
        return [fresh(x) for x in v]
    if isinstance(v, tuple):
        return tuple(fresh(x) for x in v)
    if isinstance(v, dict):
        return {fresh(k): fresh(x) for k, x in v.items()}
    return v


def has_memo_reads(data):
    return any(op.name.endswith("GET") for op, _, _ in pickletools.genops(data))


VALUES = {
    "none": None,
    "bools": [True, False],
    "int edges": [0, 1, -1, 255, 256, 65535, 65536, 2**31 - 1, -(2**31), 2**31, -(2**31) - 1,
                  2**32, 2**62, 2**63 - 1, -(2**63)],
    "floats": [0.0, -0.0, 1.5, -2.25e-300, 1e308, math.inf, -math.inf, math.nan, 5e-324],
    "texts": ["", "plain", "\0nul\0", "caf\u00e9", "\u4e2d\u6587", "\U0001f600 astral",
              "it's \"quoted\"", "back\\slash\n", "\ud800 lone surrogate"],
    "empty containers": [[], (), {}, [[]], ((),), {"": {}}],
    "tuples of every length": [(1,), (1, 2), (1, 2, 3), (1, 2, 3, 4), tuple(range(50))],
    "dict order": {"z": 1, "a": 2, "m": [3, {"y": None, "b": (4.5,)}]},
    "nested": [{"id": ("dev", 1), "chan": [[0.5, None], {"k": "v"}]}, (True, [False, {}])],
    "exchange args": ("serial-123", 0, 2.5, {"range": 1}),
    "long list": list(range(2500)),
    "dict of 1000": {f"k{i}": i for i in range(1000)},
    "dict of 2500": {f"key {i}": [i, str(i)] for i in range(2500)},
    "big text": "x" * 70000,
    "big texts in a list": ["ab", "y" * 70000, "c", "z" * 140000],
    "many frames": [{"n": i, "name": f"channel {i}", "v": i / 7} for i in range(6000)],
}

# CPython interns short texts and keeps one object for equal constants: those values make it
# write memo references, which our writer never does. fresh() avoids what can be avoided.
CASES = [pytest.param(fresh(v), p, id=f"{name}-p{p}")
         for name, v in VALUES.items() for p in (0, 1) + PROTOCOLS]


@pytest.mark.parametrize("value,protocol", CASES)
def test_round_trip_through_cpython(echo, value, protocol):
    data = pickle.dumps(value, protocol)
    for out_protocol in PROTOCOLS:
        r = echo(data, out_protocol)
        assert r.returncode == 0, r.stderr.decode()
        assert same(pickle.loads(r.stdout), value), f"protocol {out_protocol}"
        if out_protocol == protocol and not has_memo_reads(data):
            assert r.stdout == data, "bytes differ from CPython's"


def test_shared_objects_load_as_copies(echo):
    inner = [1, "t"]
    value = [inner, inner, {"a": inner}, ("kk", "kk")]
    for protocol in (0, 1) + PROTOCOLS:
        data = pickle.dumps(value, protocol)
        r = echo(data, 4)
        assert r.returncode == 0, r.stderr.decode()
        assert same(pickle.loads(r.stdout), value)


def test_values_back_to_back(echo):
    """The exchange file holds the positional arguments, then the keyword arguments."""
    data = pickle.dumps(("dev", 3), 4) + pickle.dumps({"channel": 1, "gain": 2.0}, 3)
    r = echo(data, 4)
    assert r.returncode == 0, r.stderr.decode()
    stream = io.BytesIO(r.stdout)
    assert same(pickle.load(stream), ("dev", 3))
    assert same(pickle.load(stream), {"channel": 1, "gain": 2.0})
    assert stream.read() == b""


class Instance:
    pass


class RunsCommand:
    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (os.system, (f"touch {self.marker}",))


def recursive_list():
    v = []
    v.append(v)
    return v


HOSTILE = [
    ("class instance", lambda m: Instance(), "GLOBAL"),
    ("os.system via REDUCE", lambda m: RunsCommand(m), "GLOBAL"),
    ("bytes", lambda m: b"raw", "refused pickle opcode"),  # protocols 0-2 go through a global
    ("bytearray", lambda m: bytearray(b"raw"), "refused pickle opcode"),
    ("set", lambda m: {1, 2}, "refused pickle opcode"),
    ("frozenset", lambda m: frozenset([1]), "refused pickle opcode"),
    ("complex", lambda m: 1j, "GLOBAL"),
    ("2**64", lambda m: 2**64, "64-bit"),
    ("2**63", lambda m: 2**63, "64-bit"),
    ("-2**63-1", lambda m: -(2**63) - 1, "64-bit"),
    ("int key", lambda m: {1: "one"}, "dict key of type int"),
    ("recursive list", lambda m: recursive_list(), "recursive"),
]


@pytest.mark.parametrize("make,expected", [pytest.param(m, e, id=n) for n, m, e in HOSTILE])
@pytest.mark.parametrize("protocol", range(0, 6))
def test_hostile_pickles_are_refused(echo, tmp_path, make, expected, protocol):
    marker = tmp_path / "ran"
    data = pickle.dumps(make(marker), protocol)
    r = echo(data, 4)
    err = r.stderr.decode()
    assert r.returncode == 1, err
    assert r.stdout == b""
    assert err.startswith("UnpicklingError: ") and expected in err, err
    assert not marker.exists(), "something was executed"


def test_out_of_band_buffer_is_refused(echo):
    data = pickle.dumps(pickle.PickleBuffer(b"abc"), 5, buffer_callback=lambda b: False)
    r = echo(data, 4)
    assert r.returncode == 1
    assert "NEXT_BUFFER" in r.stderr.decode()


@pytest.mark.parametrize("protocol", [0, 1, 6, -1])
def test_unsupported_output_protocol(echo, protocol):
    r = echo(pickle.dumps(None, 2), protocol)
    assert r.returncode == 1
    assert r.stderr.decode().startswith("ValueError: pickle protocol")
