"""A stand-in for server32-linux in the client's failure-mode tests, written with CPython's own
http.server and pickle. It speaks the same protocol (announcement, metadata, shutdown) and echoes
each other request's arguments back as its result, unless FAKE_SERVER32_MODE asks it to fail:

  never-listen     never opens the port (sleeps)
  refuse-announce  answers the exchange-file announcement with 500
  not-json         answers requests with 500 and a body that is not JSON
  no-value         answers requests with 500 and a JSON body without "value"
  status-404       answers requests with 404 and a proper error body

FAKE_SERVER32_DIR names a directory that receives argv.json (the command line), pid and
requests.log (one "METHOD target" line per request).
"""
import http.server
import json
import os
import pickle
import re
import sys
import threading
import time

MODE = os.environ.get("FAKE_SERVER32_MODE", "echo")
OUT = os.environ["FAKE_SERVER32_DIR"]


def write(name, text, mode="w"):
    with open(os.path.join(OUT, name), mode) as f:
        f.write(text)


class Handler(http.server.BaseHTTPRequestHandler):
    state = {}

    def log_message(self, *args):
        pass

    def answer(self, status, body=b""):
        self.send_response(status)
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        write("requests.log", "POST %s\n" % self.path, "a")
        if self.path == "-SHUTDOWN-":
            threading.Thread(target=self.server.shutdown, daemon=True).start()
            return
        match = re.match(r"protocol=(\d+)&path=(.*)", self.path)
        if MODE == "refuse-announce" or not match:
            return self.answer(500)
        self.state.update(protocol=int(match[1]), path=match[2])
        self.answer(200)

    def do_GET(self):
        write("requests.log", "GET %s\n" % self.path, "a")
        if self.path == "-METADATA-":
            result = {"path": "/fake/lib/libfake.so", "pid": os.getpid()}
        elif MODE == "not-json":
            return self.answer(500, b"<html>this is not JSON</html>")
        elif MODE == "no-value":
            return self.answer(500, b'{"name": "Oops", "traceback": "T"}')
        elif MODE == "status-404":
            return self.answer(404, b'{"name": "N", "value": "V", "traceback": "T"}')
        else:
            with open(self.state["path"], "rb") as f:
                args = pickle.load(f)
                kwargs = pickle.load(f)
            result = {"target": self.path, "args": args, "kwargs": kwargs}
        with open(self.state["path"], "wb") as f:
            pickle.dump(result, f, protocol=self.state["protocol"])
        self.answer(200)


def main():
    write("argv.json", json.dumps(sys.argv))
    write("pid", str(os.getpid()))
    if MODE == "never-listen":
        time.sleep(600)
        return
    args = sys.argv
    host = args[args.index("--host") + 1]
    port = int(args[args.index("--port") + 1])
    server = http.server.ThreadingHTTPServer((host, port), Handler)
    server.serve_forever(poll_interval=0.1)
    server.server_close()


if __name__ == "__main__":
    main()
