#!/usr/bin/env python3
"""Holds idle keep-alive connections open on a server.

Opens COUNT connections to HOST:PORT at once, sends one GET PATH on each
and reads its answer, then leaves the answered ones open and idle. Prints
"answered A of COUNT (S status errors)" and then "ready" on a line of its
own, and keeps the connections until it is signalled (TERM or INT) or its
hold time runs out. Connections not answered within the deadline are
counted as unanswered, so that a server that leaves connections waiting
shows up in the count instead of holding up the benchmark.
"""

import argparse
import errno
import selectors
import signal
import socket
import sys
import time


class Connection:
    def __init__(self, sock, request):
        self.sock = sock
        self.pending = request
        self.received = bytearray()
        self.answered = False
        self.status_ok = False

    def on_writable(self):
        sent = self.sock.send(self.pending)
        self.pending = self.pending[sent:]
        return not self.pending

    def on_readable(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the answer was complete")
        self.received += chunk
        return self._complete()

    def _complete(self):
        head_end = self.received.find(b"\r\n\r\n")
        if head_end < 0:
            return False
        head = self.received[:head_end].decode("latin-1")
        lines = head.split("\r\n")
        status = lines[0].split(" ")
        self.status_ok = len(status) > 1 and status[1].startswith("2")
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip())
        if len(self.received) - (head_end + 4) < length:
            return False
        self.answered = True
        return True


def open_connections(host, port, count):
    connections = []
    for _ in range(count):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        err = sock.connect_ex((host, port))
        if err not in (0, errno.EINPROGRESS):
            sock.close()
            continue
        connections.append(sock)
    return connections


def exchange(connections, request, deadline):
    selector = selectors.DefaultSelector()
    writing = {}
    for sock in connections:
        conn = Connection(sock, request)
        writing[sock] = conn
        selector.register(sock, selectors.EVENT_WRITE, conn)
    busy = len(connections)
    done = []
    while busy and time.monotonic() < deadline:
        for key, events in selector.select(timeout=max(0.0, deadline - time.monotonic())):
            conn = key.data
            try:
                if events & selectors.EVENT_WRITE:
                    if conn.on_writable():
                        selector.modify(conn.sock, selectors.EVENT_READ, conn)
                elif conn.on_readable():
                    selector.unregister(conn.sock)
                    done.append(conn)
                    busy -= 1
            except (OSError, ConnectionError, ValueError):
                selector.unregister(conn.sock)
                conn.sock.close()
                busy -= 1
    selector.close()
    return done


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("count", type=int)
    parser.add_argument("--path", default="/1k")
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds to wait for the answers")
    parser.add_argument("--hold", type=float, default=600.0, help="seconds to keep the connections at most")
    args = parser.parse_args()
    if args.count < 1:
        parser.error("count must be at least 1")

    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))

    request = (f"GET {args.path} HTTP/1.1\r\nHost: {args.host}:{args.port}\r\n"
               "User-Agent: idle-conns\r\n\r\n").encode("ascii")
    connections = open_connections(args.host, args.port, args.count)
    done = exchange(connections, request, time.monotonic() + args.timeout)
    bad_status = sum(1 for conn in done if not conn.status_ok)
    print(f"answered {len(done)} of {args.count} ({bad_status} status errors)", flush=True)
    print("ready", flush=True)

    until = time.monotonic() + args.hold
    while not stop and time.monotonic() < until:
        time.sleep(0.2)
    for sock in connections:
        sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
