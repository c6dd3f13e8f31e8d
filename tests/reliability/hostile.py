#!/usr/bin/env python3
"""Hostile clients: HOSTILE_CONNECTIONS (default 2000) connections that are
idle, send their head a byte at a time, or trickle their body, held open
(and reopened when the server closes them) while normal clients keep
sending requests.  The normal traffic must be answered, every request
within its client time-out; figures are printed.

  hostile.py [--seconds N] [--connections N]
"""

import argparse
import os
import selectors
import socket
import sys
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from farm import Farm  # noqa: E402
from load import Load, Outcome  # noqa: E402

KINDS = ("idle", "slow-head", "slow-body")


class Hostiles:
    """One thread, non-blocking sockets: every connection sends its next
    byte(s) once a second."""

    def __init__(self, port, count):
        self.port, self.count = port, count
        self.sel = selectors.DefaultSelector()
        self.conns = {}  # socket -> [kind, bytes to send, next send time]
        self.opened = self.closed_by_server = self.peak = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _payload(self, kind):
        if kind == "idle":
            return b""
        if kind == "slow-head":
            return b"GET /app/slow-head HTTP/1.1\r\nHost: localhost\r\nX-Padding: " + b"p" * 4000 + b"\r\n\r\n"
        return (b"POST /app/slow-body HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000000\r\n\r\n"
                + b"b" * 1000000)

    def _open(self, i):
        kind = KINDS[i % len(KINDS)]
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", self.port))
        payload = self._payload(kind)
        if kind == "slow-body":  # the head at once, then the body slowly
            head_end = payload.index(b"\r\n\r\n") + 4
            self.conns[s] = [kind, payload[head_end:], time.monotonic() + 1, payload[:head_end]]
        else:
            self.conns[s] = [kind, payload, time.monotonic() + 1, b""]
        self.sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, i)
        self.opened += 1

    def _drop(self, s, i):
        self.sel.unregister(s)
        del self.conns[s]
        s.close()
        if not self._stop.is_set():
            self._open(i)

    def _run(self):
        for i in range(self.count):
            self._open(i)
        while not self._stop.is_set():
            now = time.monotonic()
            self.peak = max(self.peak, len(self.conns))
            for key, events in self.sel.select(0.2):
                s, i = key.fileobj, key.data
                state = self.conns.get(s)
                if state is None:
                    continue
                if events & selectors.EVENT_READ:
                    try:
                        data = s.recv(65536)
                    except OSError:
                        data = b""
                    if not data:
                        self.closed_by_server += 1
                        self._drop(s, i)
                        continue
                if events & selectors.EVENT_WRITE:
                    try:
                        if state[3]:
                            state[3] = state[3][s.send(state[3]):]
                        elif state[1] and now >= state[2]:
                            state[1] = state[1][s.send(state[1][:1 if state[0] == "slow-head" else 10]):]
                            state[2] = now + 1
                    except BlockingIOError:
                        pass
                    except OSError:
                        self.closed_by_server += 1
                        self._drop(s, i)
                        continue
                    wanted = selectors.EVENT_READ | (selectors.EVENT_WRITE if state[3] or state[1] else 0)
                    self.sel.modify(s, wanted, i)
            # Writable interest is dropped between sends; take it up again
            # once a second for the slow ones.
            for s, state in list(self.conns.items()):
                if state[1] and now >= state[2]:
                    self.sel.modify(s, selectors.EVENT_READ | selectors.EVENT_WRITE, self.sel.get_key(s).data)
        for s in list(self.conns):
            s.close()

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join(30)


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p * len(values)))] if values else float("nan")


def run(seconds, connections=int(os.environ.get("HOSTILE_CONNECTIONS", "2000"))):
    # Enough requests in flight per process that slow bodies cannot take
    # every one: that is a matter of configuration, not of the server.
    with Farm(start_servers=4, threads_per_child=1024, timeout=10) as farm:
        print("hostile clients: %d connections (%s) for %s s, ap13d on port %d"
              % (connections, "/".join(KINDS), seconds, farm.port), flush=True)
        baseline = Load(farm.port, clients=4, tag="calm").start()
        time.sleep(min(5.0, seconds / 4))
        calm = baseline.stop()
        hostiles = Hostiles(farm.port, connections).start()
        time.sleep(2.0)  # let them all connect
        load = Load(farm.port, clients=4, tag="normal").start()
        time.sleep(seconds)
        normal = load.stop()
        hostiles.stop()
        alive = farm.web.alive()
    ok = alive and bool(normal) and not farm.reports
    for label, reqs in (("without hostiles", calm), ("with hostiles", normal)):
        answered = [r for r in reqs if r.outcome == Outcome.ANSWERED]
        lat = [r.latency for r in answered]
        print("  normal traffic %-16s: %6d sent, %6d answered, p50 %.1f ms, p99 %.1f ms, max %.1f ms"
              % (label, len(reqs), len(answered), 1000 * percentile(lat, 0.5), 1000 * percentile(lat, 0.99),
                 1000 * (max(lat) if lat else float("nan"))))
        if len(answered) != len(reqs):
            ok = False
            for r in reqs:
                if r.outcome != Outcome.ANSWERED:
                    print("    %s %s %s: %s %s %s" % (r.rid, r.method, r.path, r.outcome, r.status, r.detail))
                    break
    print("  hostile connections: peak %d open, %d opened, %d closed by the server; ap13d %s"
          % (hostiles.peak, hostiles.opened, hostiles.closed_by_server, "alive" if alive else "GONE"))
    print("hostile clients: %s" % ("PASSED" if ok else "FAILED"))
    return ok


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=float(os.environ.get("HOSTILE_SECONDS", "30")))
    parser.add_argument("--connections", type=int, default=int(os.environ.get("HOSTILE_CONNECTIONS", "2000")))
    args = parser.parse_args()
    return 0 if run(args.seconds, args.connections) else 1


if __name__ == "__main__":
    sys.exit(main())
