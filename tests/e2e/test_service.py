"""The service program: start-up on a fresh data directory, clean stop,
command line, start failures, systemd mode and the systemd registration."""
import os
import re
import signal
import sqlite3
import stat

from harness import FAKES, SERVICE, DatagramCollector, ServiceTestCase

USAGE_HEAD = "Postwerft 0.9.2 – Dienst\n\nAufruf:\n  postwerft-service run [-data DIR] [-debug]"


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class FreshStart(ServiceTestCase):
    def test_fresh_data_directory_start_and_clean_stop(self):
        # Nothing prepared: the default listeners (25, 587) may or may not
        # open on this machine, so the start-up line is matched by pattern.
        p = self.start()
        startup = re.search(r"Postwerft 0\.9\.2 gestartet \(linux/amd64\), Daten: " + re.escape(self.data) +
                            r", SMTP: \[.*\]", self.syslog.wait_for("gestartet")).group(0)
        for sub in ("", "queue", "logs", "tls", "pickup"):
            self.assertEqual(mode(os.path.join(self.data, sub)), 0o700, sub)
        self.assertEqual(mode(os.path.join(self.data, "postwerft.db")), 0o600)

        db = sqlite3.connect(os.path.join(self.data, "postwerft.db"))
        names = [r[0] for r in db.execute(
            "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid")]
        self.assertEqual(names, ["kv", "tenants", "devices", "maillog", "maillog_time", "queue", "queue_next",
                                 "unknown_senders"])
        tenant_cols = [r[1] for r in db.execute("PRAGMA table_info(tenants)")]
        self.assertEqual(tenant_cols[-6:], ["smtp_host", "smtp_port", "smtp_tls", "smtp_username",
                                            "smtp_skip_verify", "smtp_password_enc"])
        self.assertEqual([r[1] for r in db.execute("PRAGMA table_info(devices)")][-1], "learn_until")
        self.assertEqual(db.execute("PRAGMA journal_mode").fetchone()[0], "wal")
        db.close()

        code, _, err = self.stop(p)
        self.assertEqual(code, 0)
        log = self.log_text()
        self.assertIn(f'stufe=INFO meldung="{startup}"\n', log)
        self.assertTrue(log.endswith('stufe=INFO meldung="Postwerft beendet"\n'), log)
        self.assertIn(startup, err)  # the console gets the same lines
        self.assertIn(f"<30>", self.syslog.wait_for(startup))
        self.syslog.wait_for("postwerft[")
        self.assertIn("Postwerft beendet", self.syslog.wait_for("Postwerft beendet"))

    def test_data_directory_from_environment_and_restart_appends(self):
        self.configure()
        env = dict(self.env, POSTWERFT_DATA=self.data)
        for _ in range(2):
            p = self.start("-debug", env=env)
            self.assertEqual(self.stop(p, signal.SIGTERM)[0], 0)
            self.syslog.messages.clear()
        log = self.log_text()
        self.assertEqual(log.count(f"SMTP: [127.0.0.1:{self.port} 127.0.0.1:{self.tls_port}]"), 2)
        self.assertEqual(log.count("Postwerft beendet"), 2)
        self.assertEqual(len(os.listdir(os.path.join(self.data, "logs"))), 1)


class CommandLine(ServiceTestCase):
    def test_commands_and_exit_codes(self):
        cases = [
            ((), 2, "", USAGE_HEAD),
            (("Run",), 2, "", USAGE_HEAD),
            (("version",), 0, "Postwerft 0.9.2\n", ""),
            (("run", "-x"), 2, "", "flag provided but not defined: -x\nUsage of run:\n  -data string\n"),
            (("run", "-h"), 0, "", "Usage of run:\n  -data string\n    \tDatenverzeichnis (Standard: "
                                   "/var/lib/postwerft)\n  -debug\n    \tausführliches Logging\n"),
        ]
        for args, code, out, err_head in cases:
            with self.subTest(args=args):
                r = self.run_cmd(*args)
                self.assertEqual(r.returncode, code)
                self.assertEqual(r.stdout, out)
                self.assertTrue(r.stderr.startswith(err_head), r.stderr)


class StartFailures(ServiceTestCase):
    def test_unusable_data_directory(self):
        blocker = os.path.join(self.dir, "datei")
        open(blocker, "w").close()
        data = os.path.join(blocker, "data")
        r = self.run_cmd("run", "-data", data)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, f"Fehler: Datenverzeichnis {data}: mkdir {blocker}: not a directory\n")

    def test_settings_that_are_not_json(self):
        self.configure()
        db = sqlite3.connect(os.path.join(self.data, "postwerft.db"))
        db.execute("UPDATE kv SET value='{kaputt' WHERE key='settings'")
        db.commit()
        db.close()
        r = self.run_cmd("run", "-data", self.data)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.splitlines()[-1], "Fehler: ungültiges JSON an Position 2")

    def test_database_that_cannot_be_opened(self):
        os.makedirs(self.data)
        with open(os.path.join(self.data, "postwerft.db"), "wb") as f:
            f.write(b"x" * 4096)
        r = self.run_cmd("run", "-data", self.data)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.splitlines()[-1], "Fehler: file is not a database")
        self.assertIn("<27>", self.syslog.wait_for("Postwerft: Datenbank nicht verfügbar: file is not a database"))


class SystemdMode(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.notify = DatagramCollector(os.path.join(self.dir, "notify.sock"))
        self.env["NOTIFY_SOCKET"] = self.notify.path

    def tearDown(self):
        self.notify.close()
        super().tearDown()

    def test_ready_and_stopping_are_reported(self):
        self.configure()
        p = self.start()
        self.notify.wait_for("READY=1")
        code, _, err = self.stop(p, signal.SIGTERM)
        self.assertEqual(code, 0)
        self.notify.wait_for("STOPPING=1")
        self.assertNotIn("gestartet", err)  # no console copy under systemd

    def test_start_failure_is_written_to_the_system_log(self):
        os.makedirs(self.data)
        with open(os.path.join(self.data, "postwerft.db"), "wb") as f:
            f.write(b"x" * 4096)
        r = self.run_cmd("run", "-data", self.data)
        self.assertEqual(r.returncode, 1)
        self.syslog.wait_for("Postwerft: Datenbank nicht verfügbar: file is not a database")
        self.assertIn("<27>", self.syslog.wait_for("Postwerft konnte nicht starten: file is not a database"))
        self.assertNotIn("READY=1", "".join(self.notify.all()))


class Registration(ServiceTestCase):
    def test_install_stop_uninstall_through_systemctl(self):
        calls = os.path.join(self.dir, "calls")
        env = dict(self.env, POSTWERFT_SYSTEMCTL=os.path.join(FAKES, "systemctl"),
                   POSTWERFT_UNIT_DIR=self.dir, FAKE_SYSTEMCTL_LOG=calls, POSTWERFT_DATA=self.data)
        for cmd in ("install", "stop", "uninstall"):
            r = self.run_cmd(cmd, env=env)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""), cmd)
        with open(calls) as f:
            self.assertIn("start postwerft.service", f.read())
        self.assertEqual(mode(self.data), 0o700)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "postwerft.service")))

        r = self.run_cmd("install", env=dict(env, FAKE_SYSTEMCTL_FAIL="show-environment"))
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith(
            "Fehler: Dienststeuerung nicht erreichbar (Administratorrechte?): "), r.stderr)

        self.assertEqual(self.run_cmd("install", env=env).returncode, 0)
        with open(os.path.join(self.dir, "postwerft.service")) as f:
            self.assertIn(f'ExecStart="{os.path.realpath(SERVICE)}" run\n', f.read())

