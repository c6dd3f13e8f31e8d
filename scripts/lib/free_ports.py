#!/usr/bin/env python3
"""Free loopback ports for programs started beside whatever else the machine
runs (the demo's tests, the status-page screenshot).

The ports lie outside the kernel's ephemeral range: a port that bind(0)
gives comes from the range the kernel also gives outgoing connections their
local ports from, so another program's connection could take it between the
moment it is released and the moment the program meant for it listens.

free_ports.py N prints N such ports, free when they were looked at, one per
line; take(n) gives them held (bound sockets), as a list of (port, socket).
"""

import random
import socket
import sys


def outside_ephemeral_range():
    try:
        low, high = (int(n) for n in open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
    except (OSError, ValueError):
        low, high = 32768, 60999
    return list(range(10000, low)) if low > 11000 else list(range(high + 1, 65536))


def take(n):
    candidates = outside_ephemeral_range()
    random.shuffle(candidates)
    held = []
    while len(held) < n:
        if not candidates:
            sys.exit("free_ports.py: no free port outside the ephemeral range")
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", candidates.pop()))
        except OSError:
            s.close()
            continue
        held.append((s.getsockname()[1], s))
    return held


if __name__ == "__main__":
    for port, _ in take(int(sys.argv[1]) if len(sys.argv) > 1 else 1):
        print(port)
