#!/usr/bin/env python3
"""Soak: SOAK_REQUESTS (default one million) requests through ap13d and the
plug-in while plugin-cfg.xml is rewritten every few seconds (each rewrite is
a reload in every child).  The resident size and the open descriptors of
every process (ap13d and its children, the back ends) are sampled four
times a second; after warm-up they must stay flat: less than 5 % growth over
the last half of the run (for descriptors, also more than DESCRIPTOR_SLACK).
Writes the figures and a plot of both curves.

  soak.py [--requests N] [--out DIR] [--reload-seconds S]
"""

import argparse
import json
import multiprocessing
import os
import signal
import socket
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from farm import Farm  # noqa: E402

GROWTH_LIMIT = 0.05
# Descriptor counts are small (about 15 per process) and every pooled
# back-end connection is one of them, so 5 % is less than one connection:
# growth within this many descriptors is the pool breathing, not a leak
# (a leak of one descriptor per 100000 requests still exceeds it).
DESCRIPTOR_SLACK = 4
SAMPLE_SECONDS = 0.25


def client(port, count, done, errors, stop):
    """Kept-alive GETs as fast as the farm answers them."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    sock = None
    buf = b""
    sent = 0
    while sent < count and not stop.is_set():
        try:
            if sock is None:
                sock = socket.create_connection(("127.0.0.1", port), timeout=30)
                buf = b""
            req = ("GET /app/soak?n=%d HTTP/1.1\r\nHost: localhost\r\n\r\n" % sent).encode()
            sock.sendall(req)
            while b"\r\n\r\n" not in buf:
                chunk = sock.recv(65536)
                if not chunk:
                    raise ConnectionError("closed")
                buf += chunk
            head, buf = buf.split(b"\r\n\r\n", 1)
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            while len(buf) < length:
                chunk = sock.recv(65536)
                if not chunk:
                    raise ConnectionError("closed in body")
                buf += chunk
            buf = buf[length:]
            if not head.startswith(b"HTTP/1.1 200"):
                with errors.get_lock():
                    errors.value += 1
            if b"connection: close" in head.lower():
                sock.close()
                sock = None
        except (OSError, ValueError):
            # A kept-alive connection closed between requests is reopened;
            # anything else is an error.
            if sock is not None:
                sock.close()
            sock = None
            with errors.get_lock():
                errors.value += 1
        sent += 1
        with done.get_lock():
            done.value += 1


def sample(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        return rss, len(os.listdir("/proc/%d/fd" % pid))
    except (OSError, StopIteration):
        return None


def ceiling(samples):
    """The level the samples keep coming back to: their 90th percentile, so
    that one sample caught in the middle of a reload does not count."""
    ordered = sorted(samples)
    return ordered[int(0.9 * (len(ordered) - 1))]


def grown(series, slack=0):
    """Whether the series grew by 5 % or more (and by more than `slack`)."""
    g = growth(series)
    if len(series) < 10:
        return False
    start = ceiling(series[len(series) // 10:len(series) // 2])
    return g >= GROWTH_LIMIT and g * start > slack


def growth(series):
    """Growth over the last half: the ceiling of the run's last third
    against the ceiling between warm-up (the first tenth) and the middle.
    Descriptors and RSS dip at every reload, when pooled connections are
    dropped and built again, and come back to the same ceiling; a leak
    keeps raising it."""
    if len(series) < 10:
        return 0.0
    start = ceiling(series[len(series) // 10:len(series) // 2])
    end = ceiling(series[-(len(series) // 3):])
    return (end - start) / start if start else 0.0


def plot(samples, labels, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("  (no plot: python3-matplotlib is not installed)")
        return False
    fig, (ax_rss, ax_fd) = plt.subplots(2, 1, figsize=(10, 8), sharex=True)
    for key, label in labels.items():
        points = [(s["t"], s["procs"][key]) for s in samples if key in s["procs"]]
        if not points:
            continue
        ax_rss.plot([p[0] for p in points], [p[1][0] / 1024 for p in points], label=label)
        ax_fd.plot([p[0] for p in points], [p[1][1] for p in points], label=label)
    ax_rss.set_ylabel("RSS (MiB)")
    ax_fd.set_ylabel("open descriptors")
    ax_fd.set_xlabel("seconds")
    ax_rss.set_title("soak: RSS and descriptors per process")
    ax_rss.legend(fontsize="small", ncol=3)
    fig.tight_layout()
    fig.savefig(path)
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--requests", type=int, default=int(os.environ.get("SOAK_REQUESTS", "1000000")))
    parser.add_argument("--clients", type=int, default=6)
    parser.add_argument("--reload-seconds", type=float, default=3.0)
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--out", default=os.environ.get("SOAK_OUT", os.path.join(here, "..", "..", "bench", "results")))
    args = parser.parse_args()
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    done = multiprocessing.Value("q", 0)
    errors = multiprocessing.Value("q", 0)
    stop = multiprocessing.Event()
    samples = []
    with Farm(servers={"farm": ["s1", "s2"]}, start_servers=2, threads_per_child=64) as farm:
        labels = {}
        for pid in farm.host_pids():
            labels[pid] = "ap13d %s %d" % ("parent" if pid == farm.web.pid else "child", pid)
        for b in farm.backends:
            labels[b.proc.pid] = "appserver-sim %s" % b.name
        print("soak: %d requests, %d clients, reload every %s s, ap13d on port %d"
              % (args.requests, args.clients, args.reload_seconds, farm.port), flush=True)
        share = args.requests // args.clients
        workers = [multiprocessing.Process(target=client, args=(farm.port, share + (i < args.requests % args.clients),
                                                                 done, errors, stop)) for i in range(args.clients)]
        started = time.monotonic()
        for w in workers:
            w.start()
        next_reload = started + args.reload_seconds
        reloads = 0
        while any(w.is_alive() for w in workers):
            time.sleep(SAMPLE_SECONDS)
            now = time.monotonic()
            procs = {pid: s for pid in labels if (s := sample(pid))}
            samples.append({"t": round(now - started, 2), "done": done.value, "procs": procs,
                            "full_load": all(w.is_alive() for w in workers)})
            if now >= next_reload:
                farm.rewrite_valid()
                reloads += 1
                next_reload = now + args.reload_seconds
            if not farm.web.alive():
                stop.set()
        for w in workers:
            w.join()
        elapsed = time.monotonic() - started
        alive = farm.web.alive()
    ok = alive and errors.value == 0 and done.value >= args.requests and not farm.reports
    lines = ["soak: %d requests in %.0f s (%.0f/s), %d errors, %d reloads, ap13d %s"
             % (done.value, elapsed, done.value / elapsed, errors.value, reloads, "alive" if alive else "GONE"),
             "%-28s %10s %10s %8s %7s %6s %8s" % ("process", "RSS mid", "RSS end", "growth", "fd mid", "fd end",
                                                   "growth")]
    # Judged while every client is still sending: the tail, where clients
    # finish one by one, has fewer connections open by design.
    steady = [s for s in samples if s["full_load"]]
    for pid, label in labels.items():
        series = [s["procs"][pid] for s in steady if pid in s["procs"]]
        if not series:
            continue
        rss_growth, fd_growth = growth([r for r, _ in series]), growth([f for _, f in series])
        flat = not grown([r for r, _ in series]) and not grown([f for _, f in series], DESCRIPTOR_SLACK)
        ok = ok and flat
        lines.append("%-28s %8d K %8d K %7.1f%% %7d %6d %7.1f%%%s"
                     % (label, series[len(series) // 2][0], series[-1][0], 100 * rss_growth,
                        series[len(series) // 2][1], series[-1][1], 100 * fd_growth, "" if flat else "  NOT FLAT"))
    png = os.path.join(out, "soak.png")
    if plot(samples, labels, png):
        lines.append("plot: %s" % png)
    with open(os.path.join(out, "soak.json"), "w") as f:
        json.dump({"labels": {str(k): v for k, v in labels.items()}, "samples": samples}, f)
    lines.append("figures: %s" % os.path.join(out, "soak.txt"))
    lines.append("soak: %s" % ("PASSED" if ok else "FAILED"))
    text = "\n".join(lines)
    with open(os.path.join(out, "soak.txt"), "w") as f:
        f.write(text + "\n")
    print(text)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
