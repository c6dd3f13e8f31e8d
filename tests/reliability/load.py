"""Bounded client load whose requests identify themselves, and the ledger
that joins what the clients saw with what the back ends recorded."""

import hashlib
import http.client
import itertools
import random
import socket
import threading
import time
from collections import Counter, defaultdict

CLIENT_TIMEOUT = 60.0  # far above ServerIOTimeout and every retry


class Outcome:
    ANSWERED = "answered"   # 200 whose echo names this request
    FAILED = "failed"       # a proper HTTP status other than 200
    CUT = "cut"             # the head came, then the body was cut short
    MISMATCH = "mismatch"   # 200 carrying another request's echo
    LOST = "lost"           # no answer at all


class Request:
    __slots__ = ("rid", "method", "path", "body", "group", "outcome", "status", "latency", "detail", "server")

    def __init__(self, rid, method, path, body, group):
        self.rid, self.method, self.path, self.body, self.group = rid, method, path, body, group
        self.outcome = self.status = self.latency = self.detail = None
        self.server = None  # the back end whose answer the client got


class Load:
    """CLIENTS threads, each with one kept-alive connection to ap13d, sending
    GET and POST requests to both groups until stopped."""

    def __init__(self, port, clients=8, big_answers=False, tag="r"):
        self.port, self.clients, self.big_answers, self.tag = port, clients, big_answers, tag
        self.requests = []
        self._lock = threading.Lock()
        self._ids = itertools.count(1)
        self._stop = threading.Event()
        self._threads = []

    def _next_request(self, rng):
        rid = "%s-%d" % (self.tag, next(self._ids))
        group = "nobuf" if rng.random() < 0.3 else "farm"
        prefix = "/app" if group == "farm" else "/nobuf"
        if rng.random() < 0.5:
            query = "id=%s" % rid
            if self.big_answers and rng.random() < 0.3:
                query += "&sim_size=%d" % rng.randint(1 << 20, 8 << 20)
            return Request(rid, "GET", "%s/get?%s%s" % (prefix, query, self._delay(rng)), None, group)
        size = rng.randint(16, 20000)
        body = ("body-of-%s;" % rid).encode() + bytes(rng.getrandbits(8) % 26 + 97 for _ in range(size))
        return Request(rid, "POST", "%s/post?x=1%s" % (prefix, self._delay(rng)), body, group)

    def _delay(self, rng):
        """Answers that keep the back end busy for a while, so that a fault
        finds requests received and not yet answered."""
        return "&sim_delay=%d" % rng.randint(10, 300) if self.big_answers and rng.random() < 0.4 else ""

    def _send(self, conn, req):
        headers = {"X-Request-Id": req.rid, "Host": "localhost"}
        if req.body is not None:
            headers["Content-Type"] = "application/octet-stream"
        conn.request(req.method, req.path, body=req.body, headers=headers)
        resp = conn.getresponse()
        return resp.status, resp.read(), resp.will_close

    def _one(self, state, req):
        """Sends one request.  A kept-alive connection that the server closed
        while idle is met by sending again on a new one, as browsers do."""
        started = time.monotonic()
        for attempt in (0, 1):
            if state["conn"] is None:
                state["conn"] = http.client.HTTPConnection("127.0.0.1", self.port, timeout=CLIENT_TIMEOUT)
                state["fresh"] = True
            conn, fresh = state["conn"], state["fresh"]
            state["fresh"] = False
            try:
                status, body, will_close = self._send(conn, req)
                if will_close:
                    conn.close()
                    state["conn"] = None
                self._judge(req, status, body)
                break
            except http.client.IncompleteRead as e:
                req.outcome, req.detail = Outcome.CUT, "%d bytes" % len(e.partial)
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError) as e:
                req.outcome, req.detail = Outcome.LOST, type(e).__name__
                if not fresh and attempt == 0:
                    conn.close()
                    state["conn"] = None
                    continue
            except (socket.timeout, OSError, http.client.HTTPException) as e:
                req.outcome, req.detail = Outcome.LOST, "%s: %s" % (type(e).__name__, e)
            conn.close()
            state["conn"] = None
            break
        req.latency = time.monotonic() - started

    def _judge(self, req, status, body):
        req.status = status
        if status != 200:
            req.outcome = Outcome.FAILED
        elif req.rid.encode() in body and (req.body is None or req.body in body):
            req.outcome = Outcome.ANSWERED
            req.server = echoed_server(body)
        else:
            req.outcome, req.detail = Outcome.MISMATCH, body[:200]

    def _client(self, seed):
        rng = random.Random(seed)
        state = {"conn": None, "fresh": True}
        while not self._stop.is_set():
            req = self._next_request(rng)
            with self._lock:
                self.requests.append(req)
            self._one(state, req)
        if state["conn"]:
            state["conn"].close()

    def start(self):
        for i in range(self.clients):
            t = threading.Thread(target=self._client, args=(hash((self.tag, i)),), daemon=True)
            t.start()
            self._threads.append(t)
        return self

    def stop(self):
        self._stop.set()
        for t in self._threads:
            t.join(CLIENT_TIMEOUT + 30)
        return [r for r in self.requests if r.outcome is not None]


def body_digest(body):
    """FNV-1a over the body, as appserver-sim writes it in its record."""
    h = 14695981039346656037
    for c in body or b"":
        h = ((h ^ c) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


def read_record(path):
    """Per request id, the back ends' events in the order they happened."""
    events = defaultdict(list)
    try:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 4 and parts[0] in ("recv", "done"):
                    events[parts[2]].append(parts)
    except FileNotFoundError:
        pass
    return events


# Answers after which the server has not processed the request: busy, junk
# instead of HTTP, or an answer that never fully left.
NOT_AN_ANSWER = {"503", "garbage", "unsent"}


def echoed_server(body):
    """The server= line of a simulator's echo, or None."""
    for line in body.split(b"\n", 8):
        if line.startswith(b"server="):
            return line[len(b"server="):].decode(errors="replace")
    return None


def abandoned(req, ev):
    """An answer the plug-in had given up on: the client got another
    server's answer (the plug-in's time-out retry, which the configuration
    allows), so this one went to a connection nobody read any more."""
    return ev[0] == "done" and req.server is not None and ev[1] != req.server


def duplicates_of(req, events, late=frozenset()):
    """Why this request counts as duplicated (no rule allows it), or None.

    `late` names the servers whose record lines may come late: a server
    stopped (SIGSTOP) right after it read a request writes its line only
    when it runs again, possibly after the server the plug-in turned to
    once it gave up on the stopped one had answered.  Such a line, for a
    request whose client got that other server's answer, is the time-out
    retry's first attempt, not a delivery after the answer."""
    answered_by = None
    seen = Counter()
    last_delivery = {}
    posts = 0
    for ev in events:
        if ev[0] == "done":
            if ev[3] not in NOT_AN_ANSWER and not abandoned(req, ev):
                answered_by = ev[1]
            elif ev[3] in NOT_AN_ANSWER and ev[1] in last_delivery:
                # The server turned that delivery away unprocessed (busy,
                # junk, unsent): sending it there again is a retry.
                seen[last_delivery.pop(ev[1])] -= 1
            continue
        _, server, _, method, _, digest, freshness = ev[:7]
        if freshness == "stale":
            continue
        if answered_by:
            if server in late and server != req.server and answered_by == req.server:
                continue
            return "delivered to %s after %s had answered it" % (server, answered_by)
        seen[(server, digest)] += 1
        last_delivery[server] = (server, digest)
        if req.body is not None and seen[(server, digest)] > 1:
            return "body delivered twice to %s" % server
        if method == "POST":
            posts += 1
            if req.group == "nobuf" and posts > 1:
                return "POST delivered twice with PostBufferSize 0"
    return None


class Ledger:
    COLUMNS = ("sent", "answered", "failed", "cut", "lost", "mismatch", "retried", "stale", "duplicated")

    def __init__(self):
        self.rows = []
        self.problems = []
        self.statuses = Counter()

    def add(self, fault, requests, record_path, first_rid=None, late=frozenset()):
        events = read_record(record_path)
        row = Counter(sent=len(requests))
        for req in requests:
            row[req.outcome] += 1
            if req.outcome == Outcome.FAILED:
                self.statuses["%s %s %s" % (req.status, req.group, req.method)] += 1
            evs = events.get(req.rid, [])
            servers = {ev[1] for ev in evs if ev[0] == "recv"}
            if len(servers) > 1:
                row["retried"] += 1
            if any((ev[0] == "recv" and ev[6] == "stale") or abandoned(req, ev) for ev in evs):
                row["stale"] += 1
            dup = duplicates_of(req, evs, late)
            if dup:
                row["duplicated"] += 1
                self.problems.append("%s: %s %s %s: %s" % (fault, req.rid, req.method, req.path, dup))
            if req.outcome in (Outcome.LOST, Outcome.MISMATCH):
                self.problems.append("%s: %s %s %s: %s (%s)" % (fault, req.rid, req.method, req.path,
                                                                 req.outcome, req.detail))
            if req.outcome == Outcome.ANSWERED and not any(ev[0] == "recv" for ev in evs):
                self.problems.append("%s: %s answered but no back end recorded it" % (fault, req.rid))
        self.rows.append((fault, row))
        return row

    def table(self):
        width = max([len("fault")] + [len(f) for f, _ in self.rows])
        head = "%-*s " % (width, "fault") + " ".join("%9s" % c for c in self.COLUMNS)
        lines = [head, "-" * len(head)]
        total = Counter()
        for fault, row in self.rows:
            total.update(row)
            lines.append("%-*s " % (width, fault) + " ".join("%9d" % row[c] for c in self.COLUMNS))
        lines.append("%-*s " % (width, "total") + " ".join("%9d" % total[c] for c in self.COLUMNS))
        if self.statuses:
            lines.append("failure statuses: " + ", ".join("%s x%d" % kv for kv in sorted(self.statuses.items())))
        return "\n".join(lines), total
