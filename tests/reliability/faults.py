#!/usr/bin/env python3
"""Fault matrix: ap13d with the plug-in under a bounded load while one back
end of each group misbehaves in turn, and while plugin-cfg.xml is rewritten
and the host restarted gracefully.  Prints what became of every request.

A retry (failover before any server answered, with the body kept) is
counted; a lost request, a duplicated one, a mixed-up answer, or a failure
that is not an HTTP answer fails the run.

  faults.py [--seconds N] [--only FAULT,...] [--hostile] [--hostile-seconds N]
FAULT_SECONDS and FAULTS_BUILD_DIR set the defaults.
"""

import argparse
import os
import random
import signal
import sys
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from farm import Farm  # noqa: E402
from load import Ledger, Load, Outcome  # noqa: E402

VICTIMS = ("s1", "n1")  # one server of each group


class Fault:
    """Runs in its own thread for the fault's duration; `cuts` tells whether
    a back end may die in the middle of an answer it has begun;
    `known_defect` keeps a fault that still fails out of the default run."""

    cuts = False
    # Whether the victims' record lines may come late (see duplicates_of).
    late_records = False
    known_defect = False
    big_answers = False

    def __init__(self, farm, stop):
        self.farm, self.stop = farm, stop

    def victims(self):
        return [self.farm.backend(n) for n in VICTIMS]

    def begin(self):
        pass

    def during(self):
        self.stop.wait()

    def end(self):
        pass


class Baseline(Fault):
    name = "none"


class Refuse(Fault):
    name = "refuse"

    def begin(self):
        for b in self.victims():
            b.stop()

    def end(self):
        for b in self.victims():
            b.start()


class KillMidBody(Fault):
    name = "sigkill-mid-body"
    cuts = big_answers = True

    def during(self):
        rng = random.Random(7)
        # Longer apart than RetryInterval, so that the victims get requests.
        while not self.stop.wait(rng.uniform(1.2, 2.0)):
            for b in self.victims():
                b.stop(signal.SIGKILL)
                b.start()


class Hang(Fault):
    name = "sigstop-sigcont"
    late_records = True

    def during(self):
        # Stopped longer than ServerIOTimeout, so the plug-in gives up on it.
        while not self.stop.is_set():
            for b in self.victims():
                b.proc.send_signal(signal.SIGSTOP)
            self.stop.wait(self.farm.io_timeout + 1.5)
            for b in self.victims():
                b.proc.send_signal(signal.SIGCONT)
            self.stop.wait(1.0)

    def end(self):
        for b in self.victims():
            b.proc.send_signal(signal.SIGCONT)


class Restarting(Fault):
    """The victims run with extra options for the fault's duration."""

    options = ()
    everyone = False

    def targets(self):
        return self.farm.backends if self.everyone else self.victims()

    def begin(self):
        for b in self.targets():
            b.restart(*self.options)

    def end(self):
        for b in self.targets():
            b.restart()


class KeepAliveClose(Restarting):
    name = "keepalive-close"
    options = ("--idle-timeout-ms", "30")
    everyone = True


class Busy(Restarting):
    name = "503"
    options = ("--status", "503")


class Garbage(Restarting):
    name = "garbage"
    options = ("--garbage",)


class Flap(Fault):
    name = "flap"
    cuts = True

    def during(self):
        while not self.stop.is_set():
            for b in self.victims():
                b.stop()
            self.stop.wait(0.4)
            for b in self.victims():
                b.start()
            self.stop.wait(0.8)


class Reload(Fault):
    """plugin-cfg.xml rewritten every second, broken every other time, and
    a graceful restart while the file is valid."""

    name = "reload+sigusr1"

    def during(self):
        while not self.stop.is_set():
            self.farm.rewrite_valid()
            self.farm.web.send_signal(signal.SIGUSR1)
            if self.stop.wait(1.0):
                break
            self.farm.rewrite_broken()
            self.stop.wait(1.0)

    def end(self):
        self.farm.rewrite_valid()


class RestartWhileBroken(Reload):
    """A graceful restart that finds plugin-cfg.xml broken: the module's
    initializer cannot read it again and the server goes on with the
    configuration it had."""

    name = "sigusr1-broken-config"

    def during(self):
        while not self.stop.is_set():
            self.farm.rewrite_valid()
            if self.stop.wait(1.0):
                break
            self.farm.rewrite_broken()
            self.farm.web.send_signal(signal.SIGUSR1)
            self.stop.wait(1.0)


FAULTS = [Baseline, Refuse, KillMidBody, Hang, KeepAliveClose, Busy, Garbage, Flap, Reload, RestartWhileBroken]


def run_fault(farm, ledger, fault_class, seconds, clients):
    stop = threading.Event()
    fault = fault_class(farm, stop)
    fault.begin()
    load = Load(farm.port, clients=clients, big_answers=fault.big_answers, tag=fault.name).start()
    worker = threading.Thread(target=fault.during, daemon=True)
    worker.start()
    time.sleep(seconds)
    stop.set()
    worker.join()
    requests = load.stop()
    fault.end()
    time.sleep(0.3)  # the last record lines of back ends that were stopped
    late = frozenset(b.name for b in fault.victims()) if fault.late_records else frozenset()
    row = ledger.add(fault.name, requests, farm.record_path, late=late)
    if not fault.cuts and row[Outcome.CUT]:
        ledger.problems.append("%s: %d answers cut short with no back end dying mid-answer"
                               % (fault.name, row[Outcome.CUT]))
    if not farm.web.alive():
        ledger.problems.append("%s: ap13d is gone (exit status %s)" % (fault.name, farm.web.proc.returncode))
        return False
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=float(os.environ.get("FAULT_SECONDS", "20")))
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--only", default="", help="comma-separated fault names")
    parser.add_argument("--known-defects", action="store_true", help="also run faults that fail today")
    parser.add_argument("--hostile", action="store_true", help="also run the hostile-clients test")
    parser.add_argument("--hostile-seconds", type=float, default=float(os.environ.get("HOSTILE_SECONDS", "30")))
    args = parser.parse_args()
    chosen = [f for f in FAULTS if (not args.only or f.name in args.only.split(","))
              and (args.known_defects or not f.known_defect)]
    if not chosen:
        parser.error("no such fault; known: " + ", ".join(f.name for f in FAULTS))
    ledger = Ledger()
    with Farm() as farm:
        print("fault matrix: %s s per fault, %d clients, ap13d on port %d, build %s"
              % (args.seconds, args.clients, farm.port, farm.build), flush=True)
        for fault_class in chosen:
            print("  running %s" % fault_class.name, flush=True)
            if not run_fault(farm, ledger, fault_class, args.seconds, args.clients):
                break
        text, total = ledger.table()
        print(text)
        if ledger.problems or total[Outcome.LOST] or total["duplicated"]:
            farm.keep_dir = True
            print("PROBLEMS (%d), farm kept in %s:" % (len(ledger.problems), farm.dir))
            for p in ledger.problems[:40]:
                print("  " + p)
    ok = not ledger.problems and not farm.reports and total[Outcome.ANSWERED] > 0
    if args.hostile:
        import hostile
        ok = hostile.run(args.hostile_seconds) and ok
    print("fault matrix: %s" % ("PASSED" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
