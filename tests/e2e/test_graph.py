"""Microsoft 365 through the running service and the fake sign-in and Graph
service: a tenant saved through tenant.save with a client secret and one
with a PKCS #12 file (made with openssl here), the connection test, the
test mail, the diagnostics' upstream checks, and a device's mail delivered
to the fake."""
import base64
import os
import smtplib
import subprocess
import sys

from harness import ControlError, ServiceTestCase

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes", "graph"))
from fake_graph import FakeGraph  # noqa: E402

SECRET = "Fake-Client-Secret-1"
PFX_PASSWORD = "Pfx-Pw-1"
SIGNED_IN = ("Anmeldung bei Microsoft 365 erfolgreich. Ob die App als ein bestimmtes Postfach senden darf, zeigt "
             "eine Testmail.")


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)


class Graph(ServiceTestCase):
    def setUp(self):
        super().setUp()
        key, cert, self.pfx = (os.path.join(self.dir, n) for n in ("app.key", "app.pem", "app.pfx"))
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "20",
                "-subj", "/CN=Postwerft App")
        openssl("pkcs12", "-export", "-inkey", key, "-in", cert, "-out", self.pfx, "-passout", "pass:" + PFX_PASSWORD)
        self.fake = FakeGraph(self.dir, secret=SECRET, cert_pem=cert)
        self.addCleanup(self.fake.stop)
        self.env.update(self.fake.env())
        self.configure()
        self.create_device(name="Scanner", username="scanner", password="Scanner-Pw-1",
                           allowedSender="scan@firma.example", senderMode="keep")
        with open(key) as f:
            # A line from the middle of the private key stands for all of it.
            self.key_line = f.read().splitlines()[5]
        self.start("-data", self.data, "-debug")

    def tearDown(self):
        try:
            self.assert_no_secret_logged()
        finally:
            super().tearDown()

    def assert_no_secret_logged(self):
        """No secret of the run reaches the log file, the console or syslog
        (checked after the test, with the service stopped)."""
        console = ""
        for p in self.procs:
            if p.poll() is None:
                console += self.stop(p)[2]
        text = self.log_text() + console + "".join(self.syslog.all())
        self.assertIn("Graph-Anfrage", text)  # the debug lines were written and are searched
        for secret in (SECRET, PFX_PASSWORD, self.key_line, self.pfx_base64()[40:80]):
            self.assertNotIn(secret, text)
        self.assertNotIn("Bearer ", text)

    def tenant(self, **fields):
        return dict({"driver": "graph", "tenantId": f" {self.fake.tenant} ", "clientId": self.fake.client_id,
                     "defaultSender": "Relay@Firma.Example"}, **fields)

    def pfx_base64(self):
        with open(self.pfx, "rb") as f:
            return base64.b64encode(f.read()).decode()

    def deliver_from_device(self):
        with smtplib.SMTP("127.0.0.1", self.port, timeout=30) as s:
            s.login("scanner", "Scanner-Pw-1")
            s.sendmail("scan@firma.example", ["kunde@kunde.example"],
                       b"From: scan@firma.example\r\nTo: kunde@kunde.example\r\nSubject: Scan\r\n\r\nSeite 1\r\n")
        got = self.fake.wait_deliveries(len(self.fake.deliveries()) + 1)
        self.wait_until(lambda: self.query("SELECT status FROM maillog WHERE subject='Scan'")[0]["status"] == "sent",
                        what="mail log")
        return got[-1]

    def test_client_secret(self):
        t = self.call("tenant.save", {"tenant": self.tenant(authType="secret"), "clientSecret": SECRET,
                                      "secretExpires": "2027-01-31T00:00:00+01:00"})
        self.assertEqual((t["tenantId"], t["authType"], t["hasSecret"], t["hasCertificate"], t["defaultSender"],
                          t["credentialExpires"]),
                         (self.fake.tenant, "secret", True, False, "relay@firma.example", "2027-01-31T00:00:00+01:00"))
        self.assertEqual(self.call("tenant.test"), {"ok": True, "message": SIGNED_IN})
        res = self.call("testmail", {"to": "it@firma.example"})
        self.assertEqual(res["message"], "Testmail von relay@firma.example an it@firma.example wurde an Microsoft 365 "
                                         "übergeben.")
        self.assertTrue(res["ok"])
        self.assertTrue(res["requestId"])
        mail = self.fake.mime(self.fake.deliveries()[-1])
        self.assertIn(b"Subject: Postwerft Testmail\r\n", mail)
        self.assertEqual(self.deliver_from_device()["mailbox"].lower(), "scan@firma.example")

        checks = {c["id"]: c for c in self.call("diag.run")}
        upstream = [i for i in checks if i.startswith(("dns-", "https-", "credential", "upstream"))]
        self.assertEqual(upstream, ["dns-login", "dns-graph", "https-graph", "credential", "upstream-auth"])
        self.assertEqual((checks["dns-login"]["title"], checks["dns-login"]["message"]),
                         ("DNS: 127.0.0.1", "127.0.0.1"))
        self.assertEqual(checks["https-graph"]["status"], "ok")
        self.assertRegex(checks["https-graph"]["message"], r"^erreichbar \(\d+ ms\)")
        self.assertEqual(checks["credential"]["status"], "ok")
        self.assertRegex(checks["credential"]["message"], r"^gültig bis 31\.01\.2027 \(noch \d+ Tage\)$")
        self.assertEqual(checks["upstream-auth"], {"id": "upstream-auth", "title": "Verbindung und Anmeldung",
                                                   "status": "ok", "message": SIGNED_IN})

        # A wrong secret: the test says why, the diagnostics point at the credentials.
        self.call("tenant.save", {"tenant": self.tenant(authType="secret"), "clientSecret": "falsch"})
        self.assertEqual(self.call("tenant.test"), {
            "ok": False, "message": "Anmeldung bei Microsoft 365 fehlgeschlagen: Das Client Secret ist ungültig. Bitte "
                                    "das Secret in Postwerft neu eintragen."})
        auth = [c for c in self.call("diag.run") if c["id"] == "upstream-auth"][0]
        self.assertEqual(auth["hint"], "Zugangsdaten unter „Versand“ prüfen; Details stehen in der Meldung.")

    def test_certificate_file(self):
        with self.assertRaises(ControlError) as cm:
            self.call("tenant.save", {"tenant": self.tenant(authType="certificate"), "pfxBase64": self.pfx_base64(),
                                      "pfxPassword": "falsch"})
        self.assertEqual(str(cm.exception), "Zertifikat-Passwort ist falsch")

        t = self.call("tenant.save", {"tenant": self.tenant(authType="certificate"), "pfxBase64": self.pfx_base64(),
                                      "pfxPassword": PFX_PASSWORD, "clientSecret": SECRET})
        self.assertEqual((t["authType"], t["hasCertificate"], t["hasSecret"], t["certificateSubject"]),
                         ("certificate", True, True, "CN=Postwerft App"))
        self.assertRegex(t["certificateThumbprint"], r"^[0-9A-F]{40}$")
        self.assertIn("credentialExpires", t)
        self.assertEqual(self.call("tenant.test"), {"ok": True, "message": SIGNED_IN})
        self.deliver_from_device()
        # The sign-in went by signed assertion, not by the secret stored beside it.
        self.assertEqual({t.get("auth") for t in self.fake.tokens()}, {"assertion"})
        self.assertEqual(self.fake.violations(), [])

        status = self.call("status")
        self.assertTrue(status["tenantConfigured"])
        self.assertIn(status["credentialDays"], (19, 20))
        warning = status["warnings"][0]
        self.assertEqual(warning["kind"], "credential")
        self.assertRegex(warning["message"], r"^Das Zertifikat läuft in (19|20) Tagen ab \(\d\d\.\d\d\.\d{4}\)\.$")
        self.assertEqual(warning["days"], status["credentialDays"])

        # Both uploaded, secret requested: the secret wins with its own expiry.
        t = self.call("tenant.save", {"tenant": self.tenant(authType="secret"), "pfxBase64": self.pfx_base64(),
                                      "pfxPassword": PFX_PASSWORD, "clientSecret": SECRET,
                                      "secretExpires": "2027-06-30T00:00:00Z"})
        self.assertEqual((t["authType"], t["credentialExpires"]), ("secret", "2027-06-30T02:00:00+02:00"))
        self.assertEqual(self.call("tenant.test"), {"ok": True, "message": SIGNED_IN})
