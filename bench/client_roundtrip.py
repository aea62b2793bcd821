"""Round trips of Tessel's Client64 from Python (the ovra.tessel extension) against the real
32-bit server with the DAQ server module, printed beside a bare loopback TCP round trip measured
in Python in the same run (against a trivial server in a forked process).

Run with Debian's /usr/bin/python3 and PYTHONPATH=<build>/python. Prints figures only; asserts no
time. Every figure is stated with the exchange directory's file system and the CPUs allowed.
"""
import argparse
import os
import shutil
import socket
import sys
import tempfile
import time

WARMUP = 20
COLD_START_AIM_MS = 150
ANSWER = b"HTTP/1.0 200 OK\r\n\r\n"


def exchange_directory():
    """The client library's choice: $TMPDIR when it is an absolute path to an existing directory
    without white space or control characters, else /tmp."""
    tmp = os.environ.get("TMPDIR", "")
    while len(tmp) > 1 and tmp.endswith("/"):
        tmp = tmp[:-1]
    usable = tmp.startswith("/") and all(ord(c) > 0x20 and ord(c) != 0x7F for c in tmp)
    return tmp if usable and os.path.isdir(tmp) else "/tmp"


def file_system_of(path):
    """The type of the longest mount point in the mount table that holds path."""
    path = os.path.realpath(path)
    best, kind = "", "unknown"
    with open("/proc/self/mounts") as mounts:
        for line in mounts:
            fields = line.split()
            if len(fields) < 3:
                continue
            point = fields[1]
            holds = point == "/" or path == point or path.startswith(point + "/")
            if holds and len(point) >= len(best):
                best, kind = point, fields[2]
    return kind


def how_executed(path):
    """'natively', or 'through <interpreter> (binfmt_misc ...)' when an enabled binfmt_misc entry
    matches the first bytes of the executable at path."""
    with open(path, "rb") as exe:
        header = exe.read(128)
    registry = "/proc/sys/fs/binfmt_misc"
    names = sorted(os.listdir(registry)) if os.path.isdir(registry) else []
    for name in names:
        if name in ("register", "status"):
            continue
        fields = {}
        with open(os.path.join(registry, name)) as entry:
            for line in entry:
                words = line.split()
                if words:
                    fields[words[0]] = words[1] if len(words) > 1 else ""
        if "enabled" not in fields or "magic" not in fields:
            continue
        offset = int(fields.get("offset", "0"))
        magic = bytes.fromhex(fields["magic"])
        mask = bytes.fromhex(fields.get("mask", "ff" * len(magic)))
        window = header[offset:offset + len(magic)]
        if len(window) == len(magic) and all(
                (h & m) == (g & m) for h, g, m in zip(window, magic, mask)):
            return "through %s (binfmt_misc entry %s, user-mode emulation)" % (
                fields.get("interpreter", "?"), name)
    return "natively"


def cpu_list(cpus):
    """'0', '0-1', '0,2-3' for a set of CPU numbers."""
    out, run = [], []
    for cpu in sorted(cpus):
        if run and cpu == run[-1] + 1:
            run.append(cpu)
            continue
        if run:
            out.append(str(run[0]) if len(run) == 1 else "%d-%d" % (run[0], run[-1]))
        run = [cpu]
    if run:
        out.append(str(run[0]) if len(run) == 1 else "%d-%d" % (run[0], run[-1]))
    return ",".join(out)


def start_floor_server():
    """Forks a trivial server on 127.0.0.1: per connection it reads the request up to its empty
    line, answers ANSWER and closes. Returns (pid, port)."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    port = listener.getsockname()[1]
    sys.stdout.flush()
    pid = os.fork()
    if pid:
        listener.close()
        return pid, port
    status = 0
    try:
        while True:
            conn, _ = listener.accept()
            with conn:
                request = b""
                while b"\r\n\r\n" not in request:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    request += chunk
                else:
                    conn.sendall(ANSWER)
    except BaseException as e:  # noqa: B902 - the child must never return into the caller
        print("floor server: %r" % (e,), file=sys.stderr)
        status = 1
    os._exit(status)


def loopback_round_trip(port, request):
    with socket.create_connection(("127.0.0.1", port)) as conn:
        conn.sendall(request)
        received = 0
        while True:
            chunk = conn.recv(512)
            if not chunk:
                break
            received += len(chunk)
    if not received:
        raise RuntimeError("the floor server closed without answering")


def time_each(n, once):
    """Microseconds of n timed calls of once(), after WARMUP untimed ones."""
    for _ in range(WARMUP):
        once()
    micros = []
    for _ in range(n):
        start = time.perf_counter_ns()
        once()
        micros.append((time.perf_counter_ns() - start) / 1000.0)
    return micros


def nearest_rank(ordered, p):
    rank = -(-p * len(ordered) // 100)  # ceil
    return ordered[min(max(rank, 1), len(ordered)) - 1]


def row(name, micros, where):
    """Prints one line of the latency table; returns the p50."""
    ordered = sorted(micros)
    total = sum(ordered)
    p50 = nearest_rank(ordered, 50)
    print("%-52s %5d %9.1f %9.1f %9.1f %9.0f  %s" % (
        name, len(ordered), total / len(ordered), p50, nearest_rank(ordered, 99),
        len(ordered) * 1e6 / total if total else 0, where), flush=True)
    return p50


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pin", type=int, metavar="CPU",
                        help="run this process and every child on CPU only (default: unpinned)")
    parser.add_argument("--floor-n", type=int, default=2000, metavar="N")
    parser.add_argument("--server-n", type=int, default=500, metavar="N")
    parser.add_argument("--cold-n", type=int, default=5, metavar="N")
    opts = parser.parse_args()
    if min(opts.floor_n, opts.server_n, opts.cold_n) <= 0:
        parser.error("N must be positive")
    if opts.pin is not None:
        try:
            os.sched_setaffinity(0, {opts.pin})  # before anything is spawned: children inherit it
        except (OSError, ValueError) as e:
            parser.error("cannot pin to CPU %d: %s" % (opts.pin, e))

    state = tempfile.mkdtemp(prefix="tessel-bench-")
    os.environ["KOLVANE_SIM_STATE"] = state  # the simulated device's files go here
    try:
        run(opts)
    finally:
        shutil.rmtree(state, ignore_errors=True)


def run(opts):
    import ovra
    from ovra.tessel import Client64

    package = os.path.dirname(os.path.abspath(ovra.__file__))
    server = os.path.join(package, "server32-linux")
    exchange = exchange_directory()
    cpus = cpu_list(os.sched_getaffinity(0))
    placement = "pinned" if opts.pin is not None else "unpinned"
    where = "%s, CPUs %s (%s)" % (file_system_of(exchange), cpus, placement)

    print("Tessel round trips from Python %s" % sys.version.split()[0])
    print("  exchange directory:  %s, %s" % (exchange, file_system_of(exchange)))
    print("  CPUs allowed:        %s (%s; the server and every child inherit it)" % (cpus, placement))
    runner = how_executed(server)
    print("  server32-linux:      %s, run %s" % (server, runner))
    print("  load average:        %.2f %.2f %.2f at the start" % os.getloadavg())
    print('  device-free request: GET "get_driver_version" for device 1, made once with '
          '"instantiate_daq_object" (no device opened): reads the exchange file, writes a float\n')
    print("%-52s %5s %9s %9s %9s %9s  %s" % ("name", "N", "mean us", "p50 us", "p99 us", "req/s",
                                             "where"))

    pid, port = start_floor_server()
    try:
        request = ("GET /bare HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAccept-Encoding: identity\r\n\r\n"
                   % port).encode()
        floor_a = row("floor a: bare loopback TCP round trip (Python)",
            time_each(opts.floor_n, lambda: loopback_round_trip(port, request)), where)
    finally:
        os.kill(pid, 15)
        os.waitpid(pid, 0)

    module = os.path.join(package, "kolvane32.py")

    def construct():
        start = time.perf_counter()
        made = Client64(module)
        return made, (time.perf_counter() - start) * 1000

    client, first_ms = construct()
    try:
        def metadata():
            if not isinstance(client.request32("-METADATA-"), dict):
                raise RuntimeError("metadata is no dict")

        def driver_version():
            if not isinstance(client.request32("get_driver_version", 1), float):
                raise RuntimeError("driver version is no float")

        row('Client64.request32("-METADATA-")', time_each(opts.server_n, metadata), where)
        client.request32("instantiate_daq_object", 1)
        device_free = row('Client64.request32("get_driver_version", 1)',
            time_each(opts.server_n, driver_version), where)
    finally:
        client.shutdown_server32()

    starts = [first_ms]
    while len(starts) < opts.cold_n:
        client, ms = construct()
        client.shutdown_server32()
        starts.append(ms)
    starts.sort()
    print("\n%-52s %5s %9s %9s %9s %9s  %s" % ("cold start", "N", "mean ms", "p50 ms", "min ms",
                                               "max ms", "where"))
    print("%-52s %5d %9.1f %9.1f %9.1f %9.1f  %s" % (
        "Client64() until metadata is back (Python)", len(starts), sum(starts) / len(starts),
        nearest_rank(starts, 50), starts[0], starts[-1], where))

    start_p50 = nearest_rank(starts, 50)
    print("\naims, by p50:")
    print("  Client64 round trip: %.1f us, %.1f times floor a (%.1f us)" % (
        device_free, device_free / floor_a, floor_a))
    print("  cold start under %d ms: Client64() %.1f ms: %s%s" % (
        COLD_START_AIM_MS, start_p50, "met" if start_p50 < COLD_START_AIM_MS else "NOT met",
        "" if runner == "natively" else " -- server32-linux runs %s here" % runner))


if __name__ == "__main__":
    main()
