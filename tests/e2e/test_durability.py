"""A message answered 250 survives a crash: the service is killed with
SIGKILL at random moments while clients send; after a restart every
accepted message is queued with its spool file, and no spool file is left
without a queue row."""
import os
import random
import signal
import smtplib
import threading
import time

from harness import ServiceTestCase


class KillDuringIntake(ServiceTestCase):
    def sender(self, stop, accepted, prefix, clients_done):
        n = 0
        try:
            while not stop.is_set():
                try:
                    with smtplib.SMTP("127.0.0.1", self.port, timeout=10) as s:
                        s.login("scanner", "Geheim-123")
                        while not stop.is_set():
                            n += 1
                            subject = f"{prefix}-{n}"
                            body = f"Subject: {subject}\r\n\r\n" + "Zeile\r\n" * random.randint(1, 3000)
                            s.sendmail("scan@firma.example", ["a@kunde.example"], body.encode())
                            accepted.append(subject)  # only after the 250 to the final dot
                except (OSError, smtplib.SMTPException):
                    time.sleep(0.05)  # the service is down; try again until told to stop
        finally:
            clients_done.set()

    def test_accepted_messages_survive_sigkill(self):
        self.configure()
        self.create_device(name="Scanner", username="scanner", password="Geheim-123",
                           allowedSender="scan@firma.example", rateLimitPerMin=100000)
        rng = random.Random(4711)
        accepted = []
        for round_ in range(6):
            p = self.start()
            stop = threading.Event()
            threads = []
            for c in range(3):
                done = threading.Event()
                t = threading.Thread(target=self.sender, args=(stop, accepted, f"r{round_}c{c}", done), daemon=True)
                t.start()
                threads.append(t)
            time.sleep(rng.uniform(0.3, 2.0))
            p.send_signal(signal.SIGKILL)
            p.communicate(timeout=30)
            stop.set()
            for t in threads:
                t.join(timeout=60)
                self.assertFalse(t.is_alive())
        self.assertGreater(len(accepted), 20, "too few messages got through to test anything")

        # The restart reconciles the spool with the queue.
        p = self.start()
        self.assertEqual(self.stop(p)[0], 0)
        rows = self.query("SELECT subject, path FROM queue")
        by_subject = {r["subject"]: r["path"] for r in rows}
        missing = [s for s in accepted if s not in by_subject]
        self.assertEqual(missing, [], "accepted but not queued")
        for subject in accepted:
            self.assertTrue(os.path.exists(by_subject[subject]), subject)
        queue_dir = os.path.join(self.data, "queue")
        referenced = {r["path"] for r in rows}
        for name in os.listdir(queue_dir):
            path = os.path.join(queue_dir, name)
            self.assertFalse(name.endswith(".tmp"), name)
            self.assertIn(path, referenced, "spool file without a queue row")
        for path in referenced:
            self.assertTrue(os.path.exists(path), "queue row without its spool file")
        logged = {r["subject"] for r in self.query("SELECT subject FROM maillog WHERE status IN ('queued','retrying')")}
        self.assertTrue(set(accepted) <= logged)
