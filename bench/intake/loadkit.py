"""Shared pieces of the load benchmarks (intake and delivery).

Starts and stops what a load run needs, all on 127.0.0.1 and under one
temporary directory: Postwerft on a private data directory (through the
end-to-end harness of tests/e2e), private Postfix instances as the
reference, smtp-sink as the upstream and smtp-source as the load.

Every process started here is stopped by its own id when the run ends, also
on Ctrl-C or an error; Postfix instances are stopped with `postfix stop`
and, should that not end them, their master is killed by its pid file.
"""
import json
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SMTP_SOURCE = "/usr/sbin/smtp-source"
SMTP_SINK = "/usr/sbin/smtp-sink"
POSTFIX = "/usr/sbin/postfix"

SENDER = "last@bench.example"
RECIPIENT = "ziel@kunde.example"
HELO = "bench.example"

SIZES = {"5KB": 5 * 1024, "1MB": 1024 * 1024}


def log(text):
    print(text, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def wait_for(check, timeout, what, interval=0.05):
    """Polls check() until it returns something true; bounded by timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError(f"Zeitüberschreitung: {what}")
        time.sleep(interval)


def wait_port(port, timeout=30):
    def up():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            return False

    wait_for(up, timeout, f"Port {port}", interval=0.1)


def require_tools():
    missing = [p for p in (SMTP_SOURCE, SMTP_SINK, POSTFIX) if not os.access(p, os.X_OK)]
    if missing:
        raise SystemExit("fehlt: " + ", ".join(missing) + " – bitte `make bench` (installiert postfix)")
    if os.geteuid() != 0:
        raise SystemExit("Die Postfix-Referenz braucht root (eigener master-Prozess, Benutzer postfix).")
    try:
        pwd.getpwnam("postfix")
    except KeyError:
        raise SystemExit("Benutzer postfix fehlt – ist das Paket postfix installiert?")


# --- process memory -------------------------------------------------------------------


def _status_kb(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def peak_rss_kb(pid):
    """The process's peak resident set since start or the last reset."""
    return _status_kb(pid, "VmHWM")


def reset_peak_rss(pid):
    """Starts a new peak (Linux: writing 5 to clear_refs resets VmHWM)."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def pss_kb(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def children_of(root):
    """root and every process below it (by /proc parent links)."""
    parents = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may hold blanks and parentheses: split after the last ')'.
        fields = stat[stat.rfind(")") + 2:].split()
        parents.setdefault(int(fields[1]), []).append(int(name))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(parents.get(pid, []))
    return out


class MemorySampler:
    """Samples the summed proportional set size (PSS) of a process tree and
    keeps the peak. For a server made of many processes (Postfix) this is
    the fair total: shared pages count once, split among their users."""

    def __init__(self, root_pid, interval=0.2):
        self.root = root_pid
        self.interval = interval
        self.peak = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            total = sum(pss_kb(p) for p in children_of(self.root))
            self.peak = max(self.peak, total)
            self._stop.wait(self.interval)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=10)


# --- smtp-sink ----------------------------------------------------------------------------


class Sink:
    """smtp-sink on a free loopback port, counting received messages (-c)."""

    def __init__(self, base):
        self.port = free_port()
        self.out = os.path.join(base, f"sink-{self.port}.out")
        self._file = open(self.out, "wb")
        self.proc = subprocess.Popen([SMTP_SINK, "-c", "-u", "postfix", f"127.0.0.1:{self.port}", "256"],
                                     stdout=self._file, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        wait_port(self.port)

    def count(self):
        """Messages received so far (the sink's last "mesg=" counter)."""
        with open(self.out, "rb") as f:
            f.seek(max(0, os.path.getsize(self.out) - 256))
            tail = f.read().decode("ascii", "replace")
        found = re.findall(r"mesg=(\d+)", tail)
        return int(found[-1]) if found else 0

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self._file.close()


# --- smtp-source ------------------------------------------------------------------------------


def smtp_source(port, messages, sessions, size, timeout=900):
    """Sends `messages` messages of `size` payload bytes over `sessions`
    parallel sessions (a new connection per message, as devices do);
    returns the elapsed seconds. smtp-source stops at the first reply that
    is not a success, so a clean exit means every message was accepted."""
    argv = [SMTP_SOURCE, "-s", str(sessions), "-m", str(messages), "-l", str(size), "-f", SENDER, "-t", RECIPIENT,
            "-M", HELO, f"127.0.0.1:{port}"]
    t0 = time.monotonic()
    r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)
    elapsed = time.monotonic() - t0
    out = (r.stdout + r.stderr).strip()
    if r.returncode != 0:
        raise RuntimeError(f"smtp-source endete mit {r.returncode}: {out[-500:]}")
    if out:
        log("smtp-source: " + out[-500:])
    return elapsed


# --- Postfix reference ----------------------------------------------------------------------

# Only the services a relay needs; nothing chrooted, so the private queue
# directory works without copies of system files.
MASTER_CF = """\
127.0.0.1:{port} inet n - n - - smtpd
pickup    unix  n - n 60    1 pickup
cleanup   unix  n - n -     0 cleanup
qmgr      unix  n - n 300   1 qmgr
rewrite   unix  - - n -     - trivial-rewrite
bounce    unix  - - n -     0 bounce
defer     unix  - - n -     0 bounce
trace     unix  - - n -     0 bounce
verify    unix  - - n -     1 verify
flush     unix  n - n 1000? 0 flush
proxymap  unix  - - n -     - proxymap
smtp      unix  - - n -     - smtp
relay     unix  - - n -     - smtp
showq     unix  n - n -     - showq
error     unix  - - n -     - error
retry     unix  - - n -     - error
discard   unix  - - n -     - discard
anvil     unix  - - n -     1 anvil
scache    unix  - - n -     1 scache
postlog   unix-dgram n - n - 1 postlogd
"""

# Postfix's cleanup writes the queue file and fsyncs it before smtpd
# answers 250 (its built-in behaviour; there is no switch that turns it off),
# so both servers answer only after the message is on disk.
MAIN_CF = """\
compatibility_level = 3.6
queue_directory = {dir}/queue
data_directory = {dir}/data
mail_owner = postfix
setgid_group = postdrop
myhostname = reference.bench.example
mydomain = bench.example
myorigin = $myhostname
mydestination =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
relayhost = [127.0.0.1]:{sink}
smtpd_relay_restrictions = permit_mynetworks, reject
smtpd_recipient_restrictions = permit_mynetworks, reject
smtpd_peername_lookup = no
smtp_host_lookup = native
smtp_dns_support_level = disabled
message_size_limit = 20971520
biff = no
alias_maps =
alias_database =
local_recipient_maps =
maillog_file_prefixes = {dir}
maillog_file = {dir}/postfix.log
"""


class Postfix:
    """A private Postfix instance: own configuration, queue and data
    directories under base/name, smtpd on a free loopback port, relaying
    everything to the sink. concurrency limits parallel deliveries to the
    sink (None: Postfix's default of 20 per destination)."""

    def __init__(self, base, name, sink_port, concurrency=None):
        self.dir = os.path.join(base, name)
        self.conf = os.path.join(self.dir, "conf")
        self.port = free_port()
        os.makedirs(self.conf)
        os.makedirs(os.path.join(self.dir, "queue"))
        os.makedirs(os.path.join(self.dir, "data"))
        # Postfix's daemons run as the postfix user: the path must be
        # traversable and the data directory theirs.
        for d in (base, self.dir):
            os.chmod(d, 0o755)
        pw = pwd.getpwnam("postfix")
        os.chown(os.path.join(self.dir, "data"), pw.pw_uid, pw.pw_gid)
        main = MAIN_CF.format(dir=self.dir, sink=sink_port)
        if concurrency:
            main += f"smtp_destination_concurrency_limit = {concurrency}\n"
        with open(os.path.join(self.conf, "main.cf"), "w") as f:
            f.write(main)
        with open(os.path.join(self.conf, "master.cf"), "w") as f:
            f.write(MASTER_CF.format(port=self.port))
        self.master = None

    def _postfix(self, *args, timeout=60):
        return subprocess.run([POSTFIX, "-c", self.conf, *args], stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=timeout)

    def _master_pid(self):
        try:
            with open(os.path.join(self.dir, "queue", "pid", "master.pid")) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            return None

    def start(self):
        r = self._postfix("start")
        if r.returncode != 0:
            raise RuntimeError(f"Postfix ({self.dir}) startet nicht: {self.log_tail()}")
        self.master = wait_for(self._master_pid, 30, "Postfix master.pid")
        wait_port(self.port)

    def log_tail(self, n=10):
        try:
            with open(os.path.join(self.dir, "postfix.log")) as f:
                return "".join(f.readlines()[-n:])
        except OSError:
            return "(kein Log)"

    def queue_files(self):
        """Messages still in the queue (every queue file, any state)."""
        n = 0
        for sub in ("maildrop", "incoming", "active", "deferred", "hold"):
            for _, _, files in os.walk(os.path.join(self.dir, "queue", sub)):
                n += len(files)
        return n

    def stop(self):
        pid, self.master = self.master or self._master_pid(), None
        if pid is None:
            return
        self._postfix("stop")
        try:
            wait_for(lambda: not os.path.exists(f"/proc/{pid}"), 20, "Postfix stop", interval=0.1)
            return
        except TimeoutError:
            pass
        self._postfix("abort")
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


# --- Postwerft ------------------------------------------------------------------------------


def use_build(build):
    """Points the end-to-end harness at a build directory and imports it."""
    build = os.path.abspath(build)
    os.environ["PW_BIN"] = os.path.join(build, "bin")
    sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
    import harness  # noqa: E402 (needs PW_BIN first)
    for path in (harness.SERVICE, harness.PWTEST):
        if not os.access(path, os.X_OK):
            raise SystemExit(f"fehlt: {path} – bitte zuerst `make bench`")
    return harness


class Postwerft:
    """The service on a private data directory (the end-to-end harness's
    environment), one listener on a free loopback port, the load's device
    (login-free from 127.0.0.1, no practical rate limit, 20 MB size limit)
    and tenant 1 relaying to the sink without TLS."""

    def __init__(self, harness, sink_port, service=None):
        self.env = harness.ServiceEnv()
        self.service = service or harness.SERVICE
        self.port = free_port()
        self.proc = None
        self._out = None
        try:
            self._prepare(sink_port)
        except BaseException:
            self.env.close()
            raise

    def _prepare(self, sink_port):
        self.env.configure(listeners=[{"port": self.port, "bindAddress": "127.0.0.1", "requireTls": False,
                                       "enabled": True}], hostname="relay.bench.example")
        self.env.create_device(name="Lastgenerator", allowNoAuth=True, allowedNets=["127.0.0.1"],
                               allowedSender=SENDER, rateLimitPerMin=1000000000,
                               maxMessageBytes=20 * 1024 * 1024)
        self.env.save_tenant(driver="smtp", smtpHost="127.0.0.1", smtpPort=sink_port, smtpTls="none")

    def start(self):
        # The console copy of the log goes to a file: an unread pipe would
        # stall the service after a few hundred messages.
        self._out = open(os.path.join(self.env.dir, "service.out"), "wb")
        self.proc = subprocess.Popen([self.service, "run", "-data", self.env.data], env=self.env.env,
                                     stdout=self._out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.env.procs.append(self.proc)
        self.env.syslog.wait_for("gestartet", timeout=60)
        wait_port(self.port)

    def queued(self):
        return self.env.query("SELECT count(*) AS n FROM queue WHERE status='queued'")[0]["n"]

    def dead(self):
        return self.env.query("SELECT count(*) AS n FROM queue WHERE status='dead'")[0]["n"]

    def accepted(self):
        return self.env.query("SELECT count(*) AS n FROM maillog WHERE status IN ('queued','retrying','sent')")[0]["n"]

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        if self._out:
            self._out.close()
            self._out = None

    def close(self):
        self.stop()
        self.env.close()


# --- the run's frame --------------------------------------------------------------------------


def _interrupt(*_):
    raise KeyboardInterrupt()


class Run:
    """Owns the temporary directory and everything started in it; closing
    it (also on Ctrl-C or SIGTERM) stops every process in reverse order."""

    def __init__(self, keep=False):
        self.base = tempfile.mkdtemp(prefix="pw-bench-", dir=os.environ.get("BENCH_DIR"))
        self.keep = keep
        self._owned = []
        signal.signal(signal.SIGTERM, _interrupt)

    def own(self, thing, close):
        self._owned.append((thing, close))
        return thing

    def close(self):
        while self._owned:
            thing, close = self._owned.pop()
            try:
                close(thing)
            except Exception as e:  # keep stopping the others
                log(f"Aufräumen: {e}")
        if self.keep:
            log(f"Daten behalten: {self.base}")
        else:
            shutil.rmtree(self.base, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def write_json(path, doc):
    if path:
        with open(path, "w") as f:
            json.dump(doc, f, indent=2)
            f.write("\n")


def machine_note():
    return f"{os.cpu_count()} Kerne, Load-Average {load_average()}"
