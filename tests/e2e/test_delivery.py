"""Delivery through the running service: a device sends, the queue worker
delivers into the pickup folder or to an upstream SMTP server (our fault
switch fake and aiosmtpd), byte-exact apart from the added trace field;
permanent failures become dead letters; a crash during deliveries loses
nothing."""
import base64
import glob
import json
import os
import re
import signal
import smtplib
import subprocess
import time

from harness import FAKES, ServiceTestCase

# A message whose header already has every field the intake would add, so
# that in sender mode "keep" only the trace field is new.
MESSAGE = ("From: Anlage <anlage@firma.example>\r\n"
           "To: kunde@kunde.example\r\n"
           "Subject: =?UTF-8?Q?Z=C3=A4hlerstand?=\r\n"
           "Date: Thu, 05 Mar 2026 14:07:09 +0100\r\n"
           "Message-Id: <1@anlage.firma.example>\r\n"
           "MIME-Version: 1.0\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n"
           "Content-Transfer-Encoding: 8bit\r\n"
           "X-Lang:  gefaltet\r\n"
           "\tweiter\r\n"
           "\r\n"
           "Zählerstand: 4711\r\n"
           ".Zeile mit Punkt\r\n"
           "..zwei Punkte\r\n"
           "Ende ohne Zeilenende").encode("utf-8")


def unfold_received(data):
    """Splits the added trace field off the delivered bytes."""
    m = re.match(rb"Received: (?:.|\r\n[ \t])*?\r\n(?![ \t])", data)
    assert m, data[:200]
    return m.group(0), data[m.end():]


class Peer:
    """A fake upstream SMTP server process (tests/fakes), READY on its port."""

    def __init__(self, script, record, *args):
        self.record = record
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(FAKES, script), "--record", record, *args],
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("READY "), line
        self.port = int(line.split()[1])

    def received(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return [json.loads(l) for l in f if l.strip()]

    def close(self):
        self.proc.terminate()
        try:
            self.proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.communicate(timeout=10)


class Delivery(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.configure(hostname="relay.test")
        self.create_device(name="Anlage", username="anlage", password="Anlage-Pw-1",
                           allowedSender="anlage@firma.example", senderMode="keep")

    def peer(self, script, *args):
        p = Peer(script, os.path.join(self.dir, f"{script}.{len(self.procs)}.jsonl"), *args)
        self.addCleanup(p.close)
        return p

    def submit(self, data=MESSAGE, rcpts=("kunde@kunde.example",)):
        with smtplib.SMTP("127.0.0.1", self.port, timeout=30) as s:
            s.login("anlage", "Anlage-Pw-1")
            s.sendmail("anlage@firma.example", list(rcpts), data)

    def wait_delivered(self, count=1):
        return self.wait_until(lambda: len(self.query("SELECT id FROM maillog WHERE status='sent'")) >= count,
                               timeout=60, what="delivery")

    def test_pickup_folder_gets_the_message_with_its_envelope(self):
        self.save_tenant(driver="pickup")
        self.start()
        self.submit(rcpts=("kunde@kunde.example", "zweiter@kunde.example"))
        self.wait_delivered()
        files = glob.glob(os.path.join(self.data, "pickup", "*.eml"))
        self.assertEqual(len(files), 1)
        with open(files[0], "rb") as f:
            data = f.read()
        envelope = (b"X-Postwerft-Envelope-From: anlage@firma.example\r\n"
                    b"X-Postwerft-Envelope-To: kunde@kunde.example, zweiter@kunde.example\r\n")
        self.assertTrue(data.startswith(envelope), data[:200])
        received, rest = unfold_received(data[len(envelope):])
        self.assertIn(b"by relay.test (Postwerft) with ESMTPA", received.replace(b"\r\n", b""))
        self.assertEqual(rest, MESSAGE.replace(b"Ende ohne Zeilenende", b"Ende ohne Zeilenende\r\n"))
        log = self.query("SELECT * FROM maillog")[0]
        self.assertEqual(log["request_id"], "pickup:" + os.path.basename(files[0]))
        self.assertEqual(self.query("SELECT * FROM queue"), [])
        self.assertEqual(os.listdir(os.path.join(self.data, "queue")), [])

    def relay(self, peer, **tenant):
        self.save_tenant(driver="smtp", smtpHost="127.0.0.1", smtpPort=peer.port, **tenant)

    def test_relay_to_fake_with_starttls_and_login(self):
        peer = self.peer("fake_smtp.py", "--tls", "starttls", "--user", "relay", "--password", "Relay-Pw",
                         "--cert", os.path.join(self.dir, "c.pem"), "--key", os.path.join(self.dir, "k.pem"))
        self.relay(peer, smtpTls="starttls", smtpUsername="relay", smtpSkipVerify=True)
        self.pwtest("smtp-password", "Relay-Pw")
        self.start()
        self.submit()
        self.wait_delivered()
        got = peer.received()[-1]
        self.assertTrue(got["tls"])
        self.assertEqual(got["auth"]["user"], "relay")
        self.assertEqual(got["mail"].split()[1], "FROM:<anlage@firma.example>")
        _, rest = unfold_received(base64.b64decode(got["data"]))
        self.assertEqual(rest, MESSAGE + b"\r\n")
        self.assertNotEqual(self.query("SELECT request_id FROM maillog")[0]["request_id"], "")

    def test_relay_to_aiosmtpd(self):
        peer = self.peer("aiosmtpd_peer.py")
        self.relay(peer, smtpTls="none")
        self.start()
        self.submit(rcpts=("a@kunde.example", "b@kunde.example"))
        self.wait_delivered()
        got = peer.received()[-1]
        self.assertEqual(got["to"], ["a@kunde.example", "b@kunde.example"])
        _, rest = unfold_received(base64.b64decode(got["data"]))
        self.assertEqual(rest, MESSAGE + b"\r\n")

    def test_permanent_refusal_becomes_a_dead_letter(self):
        peer = self.peer("fake_smtp.py", "--reply", "rcpt=550 5.1.1 Postfach unbekannt")
        self.relay(peer, smtpTls="none")
        self.start()
        self.submit()
        row = self.wait_until(lambda: self.query("SELECT * FROM queue WHERE status='dead'"), timeout=60,
                              what="dead letter")[0]
        self.assertIn("Postfach unbekannt", row["last_error"])
        self.assertEqual(self.query("SELECT status FROM maillog")[0]["status"], "failed")
        self.syslog.wait_for("Postwerft: Mail von Anlage (anlage@firma.example) an [kunde@kunde.example] konnte "
                             "nicht zugestellt werden: ")

    def test_unconfigured_tenant_keeps_mail_queued(self):
        self.start()
        self.submit()
        row = self.wait_until(lambda: self.query("SELECT * FROM queue WHERE attempts=1"), timeout=60,
                              what="first attempt")[0]
        self.assertEqual(row["status"], "queued")
        self.assertEqual(row["last_error"], "Der Versand ist noch nicht eingerichtet – bitte unter „Versand“ speichern")


class KillDuringDelivery(ServiceTestCase):
    def test_crash_while_delivering_loses_nothing(self):
        self.configure()
        self.create_device(name="Anlage", username="anlage", password="Anlage-Pw-1",
                           allowedSender="anlage@firma.example", senderMode="keep")
        # The first upstream takes each message but never answers its end:
        # the deliveries hang until the service is killed.
        record = os.path.join(self.dir, "hang.jsonl")
        hang = Peer("fake_smtp.py", record, "--stall", "end")
        self.save_tenant(driver="smtp", smtpHost="127.0.0.1", smtpPort=hang.port, smtpTls="none")
        p = self.start()
        subjects = [f"Nachricht {i}" for i in range(6)]
        with smtplib.SMTP("127.0.0.1", self.port, timeout=30) as s:
            s.login("anlage", "Anlage-Pw-1")
            for subject in subjects:
                s.sendmail("anlage@firma.example", ["k@kunde.example"], f"Subject: {subject}\r\n\r\nx\r\n".encode())
        # Give the worker time to start its three deliveries, which then hang
        # in the upstream after the data.
        self.wait_until(lambda: len(self.query("SELECT id FROM queue")) == 6, timeout=30, what="queued")
        time.sleep(2)
        p.send_signal(signal.SIGKILL)
        p.communicate(timeout=30)
        hang.close()

        good = Peer("fake_smtp.py", os.path.join(self.dir, "good.jsonl"), "--port", str(hang.port))
        self.addCleanup(good.close)
        self.start()
        self.wait_until(lambda: self.query("SELECT id FROM queue") == [], timeout=90, what="all delivered")
        delivered = set()
        for got in good.received():
            m = re.search(rb"Subject: (Nachricht \d+)", base64.b64decode(got["data"]))
            delivered.add(m.group(1).decode())
        self.assertEqual(delivered, set(subjects))
        self.assertEqual(os.listdir(os.path.join(self.data, "queue")), [])
