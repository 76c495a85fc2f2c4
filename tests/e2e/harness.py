"""Runs the real service binary for end-to-end tests.

Every test gets its own data directory, machine key, syslog socket and (for
systemd mode) notification socket under a temporary directory; nothing
outside it is touched. Every wait is bounded.
"""
import json
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

BIN = os.environ.get("PW_BIN", os.path.join(os.path.dirname(__file__), "../../build/bin"))
FAKES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes")
SERVICE = os.path.join(BIN, "postwerft-service")
PWTEST = os.path.join(BIN, "..", "tests", "pwtest")


def free_port(host="127.0.0.1"):
    """A port nobody listens on right now (the kernel's choice)."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class DatagramCollector:
    """A Unix datagram socket that keeps what it receives (syslog, sd_notify)."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.settimeout(0.2)
        self.messages = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                self.messages.append(data.decode("utf-8", "replace"))

    def all(self):
        with self._lock:
            return list(self.messages)

    def wait_for(self, needle, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for m in self.all():
                if needle in m:
                    return m
            time.sleep(0.05)
        raise AssertionError(f"{needle!r} not received; got {self.all()!r}")

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        self.sock.close()


class ControlError(Exception):
    """A control method's error; str() is the service's exact text."""


def control_exchange(path, data, timeout=60):
    """Sends bytes on the control socket and returns all the service
    answers until it closes the connection."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(path)
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)  # one request per connection: nothing follows
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out
            out += chunk


class ServiceEnv:
    """One test environment: data directory, machine key, syslog socket,
    control socket path, and the service processes started in it."""

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="pw-e2e-")
        self.dir = self.tmp.name
        self.data = os.path.join(self.dir, "data")
        self.syslog = DatagramCollector(os.path.join(self.dir, "syslog.sock"))
        self.env = dict(os.environ)
        self.env.update({
            "POSTWERFT_MACHINE_KEY": os.path.join(self.dir, "machine.key"),
            "POSTWERFT_SYSLOG_SOCKET": self.syslog.path,
            "POSTWERFT_SOCKET": os.path.join(self.dir, "control.sock"),
            "POSTWERFT_CERT_STORE": os.path.join(self.dir, "certs"),
            "TZ": "Europe/Berlin",
        })
        self.env.pop("NOTIFY_SOCKET", None)
        self.env.pop("POSTWERFT_DATA", None)
        self.procs = []
        self.port = self.tls_port = None

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.communicate(timeout=30)
        self.syslog.close()
        self.tmp.cleanup()

    def pwtest(self, command, arg, data=None):
        """Writes into the data directory's database like the control methods do."""
        r = subprocess.run([PWTEST, data or self.data, command, arg], env=self.env, capture_output=True, text=True,
                           timeout=60)
        if r.returncode != 0:
            raise AssertionError(f"pwtest {command}: {r.stderr}")
        return r.stdout

    def configure(self, listeners=None, **settings):
        """Saves settings; by default two listeners on free loopback ports
        (self.port without and self.tls_port with the TLS requirement)."""
        if listeners is None:
            self.port, self.tls_port = free_port(), free_port()
            listeners = [
                {"port": self.port, "bindAddress": "127.0.0.1", "requireTls": False, "enabled": True},
                {"port": self.tls_port, "bindAddress": "127.0.0.1", "requireTls": True, "enabled": True},
            ]
        settings["listeners"] = listeners
        self.pwtest("settings", json.dumps(settings))

    def create_device(self, **fields):
        """Creates a device; returns its record with the clear password."""
        return json.loads(self.pwtest("device-create", json.dumps(fields)))

    def update_device(self, **fields):
        self.pwtest("device-update", json.dumps(fields))

    def save_tenant(self, **fields):
        self.pwtest("tenant-save", json.dumps(fields))

    def run_cmd(self, *args, env=None, timeout=60):
        return subprocess.run([SERVICE, *args], env=env or self.env, capture_output=True, text=True,
                              timeout=timeout)

    def start(self, *args, env=None, wait_started=True):
        argv = [SERVICE, "run", *(args or ("-data", self.data))]
        self.syslog.messages.clear()
        p = subprocess.Popen(argv, env=env or self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
        self.procs.append(p)
        if wait_started:
            self.syslog.wait_for("gestartet")
        return p

    def stop(self, p, sig=signal.SIGINT, timeout=60):
        p.send_signal(sig)
        out, err = p.communicate(timeout=timeout)
        return p.returncode, out, err

    def log_text(self, data=None):
        logs = os.path.join(data or self.data, "logs")
        text = ""
        for name in sorted(os.listdir(logs)):
            with open(os.path.join(logs, name), encoding="utf-8") as f:
                text += f.read()
        return text

    def db(self):
        """A read connection to the service's database (WAL: safe while it runs)."""
        import sqlite3
        conn = sqlite3.connect(os.path.join(self.data, "postwerft.db"), timeout=30)
        conn.row_factory = sqlite3.Row
        return conn

    def query(self, sql, *params):
        conn = self.db()
        try:
            return [dict(r) for r in conn.execute(sql, params)]
        finally:
            conn.close()

    def control(self, method, params=None, timeout=60):
        """One control request (the wire format of src/ipc/protocol.h);
        returns the decoded response: {"result": …} or {"error": …}, keys in
        the order the service wrote them."""
        req = {"method": method}
        if params is not None:
            req["params"] = params
        raw = control_exchange(self.env["POSTWERFT_SOCKET"], json.dumps(req).encode() + b"\n", timeout)
        assert raw.endswith(b"\n"), raw[-200:]
        return json.loads(raw)

    def call(self, method, params=None, timeout=60):
        """The method's result; its error raises ControlError with the exact text."""
        resp = self.control(method, params, timeout)
        if "error" in resp:
            raise ControlError(resp["error"])
        return resp["result"]

    def wait_until(self, check, timeout=30, what="condition"):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = check()
            if value:
                return value
            time.sleep(0.05)
        raise AssertionError(f"timed out waiting for {what}")


class ServiceTestCase(unittest.TestCase):
    """Base class: a fresh environment per test; the environment's helpers
    are reachable as methods of the test."""

    def setUp(self):
        self.svc = ServiceEnv()

    def tearDown(self):
        self.svc.close()

    def __getattr__(self, name):
        if name == "svc":
            raise AttributeError(name)
        return getattr(self.svc, name)


class SharedServiceCase(unittest.TestCase):
    """Base class: one environment and one running service per test class.
    Subclasses prepare it in prepare() (settings, devices) before the start."""

    @classmethod
    def setUpClass(cls):
        cls.svc = ServiceEnv()
        try:
            cls.prepare(cls.svc)
            cls.proc = cls.svc.start()
        except Exception:
            cls.svc.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.svc.close()

    @classmethod
    def prepare(cls, svc):
        svc.configure()


class SmtpDialog:
    """A line-exact SMTP client for asserting the service's replies."""

    def __init__(self, port, host="127.0.0.1", timeout=20):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buf = b""

    def _line(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError(f"connection closed; pending {self.buf!r}")
            self.buf += chunk
        line, _, self.buf = self.buf.partition(b"\n")
        return line.rstrip(b"\r").decode("utf-8", "replace")

    def reply(self):
        """(code, lines) of one reply; lines without the code prefix."""
        lines = []
        while True:
            line = self._line()
            lines.append(line[4:])
            if line[3:4] != "-":
                return int(line[:3]), lines

    def cmd(self, line):
        self.send(line + "\r\n")
        return self.reply()

    def send(self, text):
        self.sock.sendall(text.encode("utf-8") if isinstance(text, str) else text)

    def text(self, line):
        """The reply to a command as one string: "250 2.1.0 Absender OK"."""
        code, lines = self.cmd(line)
        return f"{code} {lines[-1]}"

    def starttls(self):
        import ssl
        code, _ = self.cmd("STARTTLS")
        assert code == 220, code
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        self.sock = ctx.wrap_socket(self.sock)
        self.buf = b""

    def closed(self, timeout=10):
        """Whether the server closes the connection (nothing more to read)."""
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b""
        except (ConnectionResetError, socket.timeout):
            return False

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass
