#!/usr/bin/env python3
"""Moves every port of a copy of the examples to a free loopback port.

examples-on-free-ports.py DIR rewrites DIR/plugin-cfg.xml and DIR/httpd.conf
in place: each Port="N" and each "Listen ADDRESS:N" gets a free port outside
the kernel's ephemeral range, the same new port wherever the old one stands. All ports
are taken at once (held until the files are written), so that a new port
never meets an old one. The demo's test and the status-page screenshot run
the demo on such a copy beside whatever else the machine runs.
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import free_ports  # noqa: E402

base = sys.argv[1]
files = [base + "/plugin-cfg.xml", base + "/httpd.conf"]
texts = {f: open(f).read() for f in files}
ports = set()
for text in texts.values():
    ports.update(re.findall(r'Port="(\d+)"', text))
    ports.update(re.findall(r'^Listen [0-9.]+:(\d+)', text, re.M))

held = free_ports.take(len(ports))
moved = {port: str(new) for port, (new, _) in zip(sorted(ports), held)}
pattern = re.compile(r'\b(' + '|'.join(moved) + r')\b')
for f, text in texts.items():
    open(f, "w").write(pattern.sub(lambda m: moved[m.group(1)], text))
