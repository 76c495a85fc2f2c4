"""Runs the fake sign-in and Graph service (build/tests/fake_graph) for
end-to-end tests and reads what it recorded. Debian's /usr/bin/python3,
standard library only; every wait is bounded.

    fake = FakeGraph(workdir, secret="…", cert_pem="/path/client.pem")
    env.update(fake.env())            # POSTWERFT_GRAPH_URL, _LOGIN_URL, _CA_FILE
    ...
    fake.wait_deliveries(1)           # [{"kind": "mime"|"draft", ...}]
    fake.add_faults({"op": "send", "status": 503, "times": 1})
    fake.stop()

The tenant and client ID the service must be configured with are
fake.tenant and fake.client_id.
"""
import base64
import json
import os
import select
import ssl
import subprocess
import time
import urllib.request

DEFAULT_BIN = os.path.join(os.environ.get("PW_BIN", os.path.join(os.path.dirname(__file__), "../../../build/bin")),
                           "..", "tests", "fake_graph")


class FakeGraph:
    def __init__(self, workdir, secret=None, cert_pem=None, tenant="contoso.example",
                 client_id="6f1c2e0a-7d3b-4f5e-9a8b-0c1d2e3f4a5b", mailboxes=(), faults=(),
                 extra_args=(), binary=None):
        self.tenant = tenant
        self.client_id = client_id
        self.ca_file = os.path.join(workdir, "fake-graph-ca.pem")
        self.record_file = os.path.join(workdir, "fake-graph.jsonl")
        args = [binary or DEFAULT_BIN, "--tenant", tenant, "--client-id", client_id,
                "--ca-file", self.ca_file, "--record", self.record_file]
        if secret:
            args += ["--secret", secret]
        if cert_pem:
            args += ["--cert", cert_pem]
        for m in mailboxes:
            args += ["--mailbox", m]
        for f in faults:
            args += ["--fault", ",".join(f"{k}={v}" for k, v in f.items())]
        args += list(extra_args)
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = b""
        deadline = time.monotonic() + 20
        while not line.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.2)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 256)
                if not chunk:
                    break
                line += chunk
        if not line.startswith(b"READY "):
            self.stop()
            raise RuntimeError(f"fake_graph did not start: {line!r} {self.proc.stderr.read()!r}")
        self.port = int(line.split()[1])
        self.origin = f"https://127.0.0.1:{self.port}"
        self.base_url = self.origin + "/v1.0"
        self.authority = self.origin + "/login"
        self._ssl = ssl.create_default_context(cafile=self.ca_file)

    def env(self):
        return {"POSTWERFT_GRAPH_URL": self.base_url, "POSTWERFT_LOGIN_URL": self.authority,
                "POSTWERFT_CA_FILE": self.ca_file}

    def _call(self, method, what, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"{self.origin}/_fake/{what}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, context=self._ssl, timeout=10) as resp:
            text = resp.read()
        return json.loads(text) if method == "GET" else None

    def deliveries(self):
        return self._call("GET", "deliveries")

    def requests(self):
        return self._call("GET", "requests")

    def tokens(self):
        return self._call("GET", "tokens")

    def violations(self):
        return self._call("GET", "violations")

    def open_drafts(self):
        return self._call("GET", "drafts")

    def add_faults(self, *faults):
        self._call("POST", "faults", list(faults))

    def clear_faults(self):
        self._call("DELETE", "faults")

    def reset(self):
        self._call("POST", "reset", {})

    def wait_deliveries(self, n, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.deliveries()
            if len(got) >= n:
                return got
            time.sleep(0.1)
        raise AssertionError(f"{n} deliveries expected, got {self.deliveries()!r}")

    @staticmethod
    def mime(delivery):
        """The raw message of a "mime" delivery, as bytes."""
        return base64.b64decode(delivery["mimeBase64"])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        for f in (self.proc.stdout, self.proc.stderr):
            if f:
                f.close()
