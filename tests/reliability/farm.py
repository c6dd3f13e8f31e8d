"""A farm on loopback for the reliability drivers: ap13d with the plug-in in
front of appserver-sim back ends, all in a private temporary directory.

Everything is driven from outside: command lines, configuration files and
signals, so the drivers keep working while the host's insides change.
"""

import os
import resource
import shutil
import signal
import subprocess
import tempfile
import threading
import time


def build_dir():
    """The build to test: FAULTS_BUILD_DIR, else build/ of this checkout."""
    here = os.path.dirname(os.path.abspath(__file__))
    default = os.path.join(here, "..", "..", "build")
    return os.path.abspath(os.environ.get("FAULTS_BUILD_DIR", default))


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Process:
    """A child whose standard output is read line by line in the background,
    so that a test can wait for a line without blocking on the pipe."""

    def __init__(self, argv, cwd, log_path):
        self.argv = argv
        self.lines = []
        self._eof = False
        self._cond = threading.Condition()
        self._log = open(log_path, "ab")
        self.proc = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=self._log,
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for raw in self.proc.stdout:
            line = raw.decode(errors="replace").rstrip("\n")
            with self._cond:
                self.lines.append(line)
                self._cond.notify_all()
        with self._cond:
            self._eof = True
            self._cond.notify_all()

    def wait_for_line(self, needle, timeout=20.0):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    if needle in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or self._eof:
                    return None
                self._cond.wait(min(left, 0.5))

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def send_signal(self, sig):
        if self.alive():
            try:
                os.kill(self.proc.pid, sig)
            except ProcessLookupError:
                pass

    def stop(self, sig=signal.SIGTERM, timeout=10.0):
        self.send_signal(signal.SIGCONT)
        self.send_signal(sig)
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.send_signal(signal.SIGKILL)
            self.proc.wait()
        self._log.close()


class Backend:
    """One appserver-sim that can be killed and started again on its port."""

    def __init__(self, farm, name, group):
        self.farm, self.name, self.group = farm, name, group
        self.port = 0
        self.proc = None

    def start(self, *extra):
        argv = [os.path.join(self.farm.build, "bin", "appserver-sim"), "--name", self.name,
                "--listen", "127.0.0.1:%d" % self.port, "--record", self.farm.record_path] + list(extra)
        for attempt in range(50):
            self.proc = Process(argv, self.farm.dir, os.path.join(self.farm.dir, self.name + ".log"))
            line = self.proc.wait_for_line("listening on", 10.0)
            if line:
                self.port = int(line.rsplit(":", 1)[1])
                return
            self.proc.stop(signal.SIGKILL)
            time.sleep(0.1)  # the port may still be held by the killed one
        raise RuntimeError("appserver-sim %s did not start" % self.name)

    def stop(self, sig=signal.SIGTERM):
        if self.proc:
            self.proc.stop(sig)
            self.proc = None

    def restart(self, *extra):
        self.stop()
        self.start(*extra)


SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer")

GROUP_ROUTES = {"farm": "/app/*", "nobuf": "/nobuf/*"}


class Farm:
    """ap13d + plug-in + back ends.  Groups: "farm" (PostBufferSize as
    shipped, bodies are kept for a resend) and "nobuf" (PostBufferSize 0: a
    POST is never sent twice)."""

    def __init__(self, servers=None, start_servers=3, threads_per_child=64, timeout=20, io_timeout=3,
                 keep_dir=False):
        self.build = build_dir()
        for needed in ("bin/ap13d", "bin/appserver-sim", "lib/mod_app_server_http.so"):
            if not os.path.exists(os.path.join(self.build, needed)):
                raise SystemExit("missing %s in %s (build it first, or set FAULTS_BUILD_DIR)" % (needed, self.build))
        self.dir = tempfile.mkdtemp(prefix="orv-reliability-")
        self.keep_dir = keep_dir
        self.record_path = os.path.join(self.dir, "record.log")
        self.plugin_cfg = os.path.join(self.dir, "plugin-cfg.xml")
        self.plugin_log = os.path.join(self.dir, "plugin.log")
        self.io_timeout = io_timeout
        self.start_servers, self.threads_per_child, self.timeout = start_servers, threads_per_child, timeout
        servers = servers or {"farm": ["s1", "s2", "s3"], "nobuf": ["n1", "n2"]}
        self.backends = [Backend(self, name, group) for group, names in servers.items() for name in names]
        self.web = None
        self.reports = []
        self.port = 0
        self._mtime = int(time.time()) - 100000
        self.variant = 0

    def backend(self, name):
        return next(b for b in self.backends if b.name == name)

    def plugin_xml(self, variant=0):
        """A valid configuration; variants differ in weights so that a reload
        really changes something."""
        xml = ['<?xml version="1.0"?>', '<Config RefreshInterval="1">',
               '  <Log LogLevel="Error" Name="%s"/>' % self.plugin_log,
               '  <VirtualHostGroup Name="hosts"><VirtualHost Name="*:*"/></VirtualHostGroup>']
        groups = []
        for b in self.backends:
            if b.group not in groups:
                groups.append(b.group)
        for group in groups:
            xml.append('  <UriGroup Name="%s-uris"><Uri Name="%s"/></UriGroup>' % (group, GROUP_ROUTES[group]))
            extra = ' PostBufferSize="0"' if group == "nobuf" else ""
            xml.append('  <ServerGroup Name="%s" RetryInterval="1"%s>' % (group, extra))
            for i, b in enumerate(x for x in self.backends if x.group == group):
                weight = 1 + (i + variant) % 3
                xml.append('    <Server Name="%s" LoadBalanceWeight="%d" ConnectTimeout="2" ServerIOTimeout="%d">'
                           % (b.name, weight, self.io_timeout))
                xml.append('      <Transport Hostname="127.0.0.1" Port="%d" Protocol="http"/>' % b.port)
                xml.append('    </Server>')
            xml.append('  </ServerGroup>')
            xml.append('  <Route VirtualHostGroup="hosts" UriGroup="%s-uris" ServerGroup="%s"/>' % (group, group))
        xml.append('</Config>')
        return "\n".join(xml) + "\n"

    def write_plugin_config(self, text):
        # A rename, so that no reader sees half a file; a time that only
        # grows, because reloads compare modification times in seconds.
        tmp = self.plugin_cfg + ".new"
        with open(tmp, "w") as f:
            f.write(text)
        self._mtime += 1
        os.utime(tmp, (self._mtime, self._mtime))
        os.replace(tmp, self.plugin_cfg)

    def rewrite_valid(self):
        self.variant += 1
        self.write_plugin_config(self.plugin_xml(self.variant))

    def rewrite_broken(self):
        good = self.plugin_xml(self.variant)
        self.write_plugin_config(good[: len(good) // 2] + "<Server Name=\"broken\n")

    def host_conf(self):
        return "\n".join([
            "Listen 127.0.0.1:0", "ServerName localhost", "DocumentRoot htdocs", "ErrorLog error.log",
            "PidFile ap13d.pid", "LogLevel warn", "Timeout %d" % self.timeout, "KeepAlive On",
            "KeepAliveTimeout 5", "MaxKeepAliveRequests 1000", "StartServers %d" % self.start_servers,
            "ThreadsPerChild %d" % self.threads_per_child,
            "LoadModule app_server_http_module %s" % os.path.join(self.build, "lib", "mod_app_server_http.so"),
            "OrvanePluginConfig %s" % self.plugin_cfg, ""])

    def start(self):
        raise_descriptor_limit()
        os.makedirs(os.path.join(self.dir, "htdocs"), exist_ok=True)
        for b in self.backends:
            b.start()
        self.write_plugin_config(self.plugin_xml())
        conf = os.path.join(self.dir, "httpd.conf")
        with open(conf, "w") as f:
            f.write(self.host_conf())
        self.web = Process([os.path.join(self.build, "bin", "ap13d"), "-f", conf], self.dir,
                           os.path.join(self.dir, "ap13d.console"))
        line = self.web.wait_for_line("listening on", 30.0)
        if not line:
            raise RuntimeError("ap13d did not start; see %s" % self.dir)
        self.port = int(line.rsplit(":", 1)[1])
        return self

    def host_pids(self):
        """ap13d's own process and its children, read from /proc."""
        pids = [self.web.pid]
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open("/proc/%s/stat" % entry) as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                    if int(fields[1]) == self.web.pid:
                        pids.append(int(entry))
                except (OSError, IndexError, ValueError):
                    pass
        return pids

    def sanitizer_reports(self):
        """Reports of AddressSanitizer, UBSan or TSan in the processes' logs,
        for runs against a sanitizer build."""
        found = []
        for name in sorted(os.listdir(self.dir)):
            if name.endswith((".log", ".console")) and name != os.path.basename(self.record_path):
                with open(os.path.join(self.dir, name), errors="replace") as f:
                    for line in f:
                        if any(m in line for m in SANITIZER_MARKS):
                            found.append("%s: %s" % (name, line.strip()))
        return found

    def stop(self):
        if self.web:
            self.web.stop()
        for b in self.backends:
            b.stop()
        self.reports = self.sanitizer_reports()
        if self.reports:
            self.keep_dir = True
            print("sanitizer reports (farm kept in %s):" % self.dir)
            for line in self.reports[:20]:
                print("  " + line)
        if not self.keep_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        if exc[0] is not None:
            self.keep_dir = True
            print("farm kept for inspection in", self.dir)
        self.stop()
