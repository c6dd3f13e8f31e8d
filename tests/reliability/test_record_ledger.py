"""The reliability drivers trust three things: appserver-sim's record of what
reached it and what it answered, the ledger's rules for what counts as a
duplicate, and the soak's rule for flat curves.  The record is checked
through the real simulator."""

import os
import signal
import socket
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import farm  # noqa: E402
from load import Request, body_digest, duplicates_of  # noqa: E402


class SimOnly:
    """Just enough of a farm for one Backend."""

    def __init__(self, directory):
        self.build = farm.build_dir()
        self.dir = directory
        self.record_path = os.path.join(directory, "record.log")


def exchange(port, raw, timeout=20):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(raw)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk


def wait_for_record(path, needle, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path) as f:
                lines = [line.split() for line in f if needle in line]
            if lines:
                return lines
        time.sleep(0.05)
    return []


class RecordTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="orv-record-")
        self.sims = SimOnly(self.tmp.name)
        self.backend = None

    def tearDown(self):
        if self.backend:
            self.backend.stop()
        self.tmp.cleanup()

    def start(self, *options):
        self.backend = farm.Backend(self.sims, "rec", "farm")
        self.backend.start(*options)
        return self.backend.port

    def test_a_request_and_its_answer_are_recorded_with_id_and_body_digest(self):
        port = self.start()
        answer = exchange(port, b"POST /x HTTP/1.1\r\nHost: h\r\nX-Request-Id: t-1\r\nContent-Length: 5\r\n"
                                b"Connection: close\r\n\r\nhello")
        self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer[:100])
        recv = wait_for_record(self.sims.record_path, "recv rec t-1")
        done = wait_for_record(self.sims.record_path, "done rec t-1")
        self.assertEqual(recv, [["recv", "rec", "t-1", "POST", "5", body_digest(b"hello"), "fresh"]])
        self.assertEqual(done, [["done", "rec", "t-1", "200"]])

    def test_garbage_answers_are_not_http_and_recorded_as_such(self):
        port = self.start("--garbage")
        answer = exchange(port, b"GET /x HTTP/1.1\r\nHost: h\r\nX-Request-Id: g-1\r\n\r\n")
        self.assertTrue(answer and not answer.startswith(b"HTTP/"), answer[:100])
        self.assertEqual(wait_for_record(self.sims.record_path, "done rec g-1"), [["done", "rec", "g-1", "garbage"]])

    def test_an_idle_kept_alive_connection_is_closed_after_the_idle_time_out(self):
        port = self.start("--idle-timeout-ms", "100")
        with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
            s.sendall(b"GET /x HTTP/1.1\r\nHost: h\r\nX-Request-Id: k-1\r\n\r\n")
            data = b""
            while True:  # the answer, then the close while the connection is idle
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        self.assertTrue(data.startswith(b"HTTP/1.1 200"), data[:100])
        self.assertNotIn(b"Connection: close", data)

    def test_a_request_read_after_its_sender_gave_up_is_recorded_stale(self):
        port = self.start()
        self.backend.proc.send_signal(signal.SIGSTOP)
        with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
            s.sendall(b"GET /x HTTP/1.1\r\nHost: h\r\nX-Request-Id: s-1\r\n\r\n")
        self.backend.proc.send_signal(signal.SIGCONT)
        recv = wait_for_record(self.sims.record_path, "recv rec s-1")
        self.assertEqual(len(recv), 1)
        self.assertEqual(recv[0][6], "stale")

    def test_an_unknown_option_is_refused_with_the_usage(self):
        proc = farm.Process([os.path.join(self.sims.build, "bin", "appserver-sim"), "--record"], self.tmp.name,
                            os.path.join(self.tmp.name, "usage.log"))
        self.assertEqual(proc.proc.wait(20), 2)
        proc.stop()


def recv(server, rid="r-1", method="GET", digest="d0", freshness="fresh"):
    return ["recv", server, rid, method, "0", digest, freshness]


def done(server, outcome="200", rid="r-1"):
    return ["done", server, rid, outcome]


LEDGER_CASES = [
    # name, method, group, events, duplicated?
    ("answered_once", "GET", "farm", [recv("s1"), done("s1")], False),
    ("failover_after_refusal_of_the_first", "GET", "farm", [recv("s2"), done("s2")], False),
    ("retry_after_a_server_died_before_answering", "POST", "farm",
     [recv("s1", method="POST"), recv("s2", method="POST"), done("s2")], False),
    ("retry_after_a_503", "POST", "farm", [recv("s1", method="POST"), done("s1", "503"),
                                          recv("s2", method="POST"), done("s2")], False),
    ("resent_to_the_server_that_answered_503", "POST", "farm",
     [recv("s1", method="POST"), done("s1", "503"), recv("s1", method="POST"), done("s1")], False),
    ("resent_after_503_then_twice_more", "POST", "farm",
     [recv("s1", method="POST"), done("s1", "503"), recv("s1", method="POST"), recv("s1", method="POST")], True),
    ("retry_after_garbage", "GET", "farm", [recv("s1"), done("s1", "garbage"), recv("s2"), done("s2")], False),
    ("stale_delivery_after_the_answer", "GET", "farm", [recv("s2"), done("s2"), recv("s1", freshness="stale")],
     False),
    ("delivered_again_after_an_answer", "GET", "farm", [recv("s1"), done("s1"), recv("s2"), done("s2")], True),
    ("late_line_of_a_stopped_server_the_client_did_not_get", "POST", "farm",
     [recv("s3", method="POST"), done("s3"), recv("s1", method="POST"), done("s1")], False, {"s1"}, "s3"),
    ("late_line_of_a_server_that_was_not_stopped", "POST", "farm",
     [recv("s3", method="POST"), done("s3"), recv("s2", method="POST"), done("s2")], True, {"s1"}, "s3"),
    ("body_twice_to_the_same_server", "POST", "farm", [recv("s1", method="POST"), recv("s1", method="POST")], True),
    ("post_twice_without_post_buffer", "POST", "nobuf", [recv("n1", method="POST"), recv("n2", method="POST")],
     True),
]


class LedgerTest(unittest.TestCase):
    def test_duplicate_rules(self):
        for name, method, group, events, duplicated, *rest in LEDGER_CASES:
            late, answered_by = (set(rest[0]), rest[1]) if rest else (set(), None)
            with self.subTest(name):
                req = Request("r-1", method, "/x", b"body" if method == "POST" else None, group)
                req.server = answered_by
                found = duplicates_of(req, events, late)
                self.assertEqual(found is not None, duplicated, found)



FLATNESS_CASES = [
    # name, series, slack, grown?
    ("flat_rss", [3300] * 10 + [3400 + (i % 7) for i in range(90)], 0, False),
    ("rss_rising_ten_percent", [3300 + 4 * i for i in range(100)], 0, True),
    ("descriptors_breathing_with_reloads", [10 + (i * 7) % 5 for i in range(100)], 4, False),
    ("descriptors_leaking", [12 + i // 10 for i in range(100)], 4, True),
]


class SoakFlatnessTest(unittest.TestCase):
    def test_growth_rule(self):
        import soak
        for name, series, slack, grown in FLATNESS_CASES:
            with self.subTest(name):
                self.assertEqual(soak.grown(series, slack), grown, soak.growth(series))


if __name__ == "__main__":
    unittest.main()
