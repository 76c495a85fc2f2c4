"""The control methods through the real socket of a running service: exact
result JSON (key order, left-out keys) and exact error texts; settings and
tenant changes reaching the running service; devices, unknown senders,
bans and the queue; export and import into a fresh installation with
another machine key; and bad requests that must not disturb the others."""
import glob
import json
import os
import platform
import smtplib
import socket
import time

from harness import (ControlError, ServiceEnv, ServiceTestCase, SharedServiceCase, SmtpDialog, control_exchange,
                     free_port)
from test_delivery import Peer

DEVICE_KEYS = ["id", "tenantId", "name", "type", "username", "password", "allowedNets", "allowNoAuth", "allowedSender",
               "senderMode", "replyToOriginal", "maxMessageBytes", "rateLimitPerMin", "enabled", "createdAt",
               "updatedAt", "serverIp", "ports", "requireTls"]
NO_TENANT = "Der Versand (Microsoft 365 oder SMTP-Server) ist noch nicht eingerichtet."
ARCH = {"x86_64": "amd64", "aarch64": "arm64"}.get(platform.machine(), platform.machine())


class ControlCase:
    """Assertions shared by the test classes."""

    def assertError(self, text, method, params=None, svc=None):
        with self.assertRaises(ControlError) as cm:
            (svc or self.svc).call(method, params)
        self.assertEqual(str(cm.exception), text)

    def log_lines(self, needle, svc=None):
        return [l for l in (svc or self.svc).log_text().splitlines() if needle in l]


class FreshInstallation(ControlCase, SharedServiceCase):
    """A service without tenant, devices or mail: the read-only methods."""

    @classmethod
    def prepare(cls, svc):
        svc.configure(deviceAddress=" 192.0.2.10 ", hostname="relay.test")

    def test_ping_with_and_without_params(self):
        self.assertEqual(self.svc.control("ping"), {"result": {"version": "0.9.2"}})
        self.assertEqual(self.svc.control("ping", {"egal": [1, 2]}), {"result": {"version": "0.9.2"}})

    def test_unknown_method_and_bad_params(self):
        self.assertEqual(self.svc.control("Ping"), {"error": 'unbekannte Methode "Ping"'})
        self.assertEqual(self.svc.control("a\"b\n"), {"error": 'unbekannte Methode "a\\"b\\n"'})
        self.assertError("ungültige Parameter: ungültiger Wert für „id“ (erwartet: ganze Zahl)", "device.get",
                         {"id": "sieben"})
        self.assertError("ungültige Parameter: ungültiger Wert (erwartet: Objekt)", "queue.retry", [1])
        # Empty parameters are the zero record: ID 0 does not exist.
        self.assertError("nicht gefunden", "device.get")
        self.assertError("nicht gefunden", "device.get", None)

    def test_status_of_a_fresh_installation(self):
        s = self.svc.call("status")
        self.assertEqual(list(s), ["version", "platform", "hostname", "startedAt", "listeners", "ports",
                                   "tenantConfigured", "stats", "recent", "warnings", "tls", "logDir", "dataDir",
                                   "serverIp", "bans"])
        self.assertEqual(s["version"], "0.9.2")
        self.assertEqual(s["platform"], "linux/" + ARCH)
        self.assertEqual(s["hostname"], socket.gethostname())
        self.assertEqual(s["listeners"], [f"127.0.0.1:{self.svc.port}", f"127.0.0.1:{self.svc.tls_port}"])
        self.assertEqual(s["ports"], [self.svc.port, self.svc.tls_port])
        self.assertFalse(s["tenantConfigured"])
        self.assertEqual(s["stats"], {"sentToday": 0, "failedToday": 0, "queueLength": 0, "deadLetters": 0,
                                      "devices": 0, "unknown": 0})
        self.assertEqual(s["recent"], [])
        self.assertEqual(s["warnings"], [{"kind": "tenant", "message": NO_TENANT}])
        self.assertEqual(list(s["tls"]), ["thumbprint", "subject", "issuer", "notAfter", "selfSigned"])
        self.assertTrue(s["tls"]["selfSigned"])
        self.assertEqual(s["logDir"], os.path.join(self.svc.data, "logs"))
        self.assertEqual(s["dataDir"], self.svc.data)
        self.assertEqual(s["serverIp"], "192.0.2.10")
        self.assertEqual(s["bans"], {})

    def test_tenant_get_default_record(self):
        self.assertEqual(json.dumps(self.svc.call("tenant.get")),
                         json.dumps({"id": 1, "name": "", "driver": "smtp", "tenantId": "", "clientId": "",
                                     "authType": "certificate", "defaultSender": "", "senders": [], "pickupDir": "",
                                     "hasSecret": False, "hasCertificate": False, "smtpHost": "", "smtpPort": 25,
                                     "smtpTls": "auto", "smtpUsername": "", "smtpSkipVerify": False,
                                     "hasSmtpPassword": False}))

    def test_lists_and_counters(self):
        for method in ("log.list", "queue.list", "device.list", "unknown.list"):
            self.assertEqual(self.svc.control(method), {"result": []}, method)
        days = self.svc.call("stats.daily")
        self.assertEqual(len(days), 14)
        self.assertEqual(list(days[-1]), ["day", "sent", "failed"])
        self.assertEqual(self.svc.call("queue.retry", {"all": True}), 0)
        self.assertError("nicht gefunden", "queue.retry", {"id": 0})
        self.assertError("nicht gefunden", "queue.delete", {"id": 5})
        self.assertError("nicht gefunden", "unknown.dismiss", {"ip": "10.9.9.9"})
        self.assertError("unbekanntes Gerät 10.9.9.9 nicht gefunden", "unknown.adopt", {"ip": "10.9.9.9"})

    def test_settings_get_is_the_cached_record(self):
        s = self.svc.call("settings.get")
        self.assertEqual(list(s), ["listeners", "hostname", "deviceAddress", "tlsThumbprint", "legacyTls",
                                   "logRetentionDays", "adminEmail", "notifyByMail", "banMaxFailures",
                                   "banWindowMinutes", "banMinutes", "maxAttempts", "expiryWarnDays", "updateCheckOff"])
        self.assertEqual(s["hostname"], "relay.test")
        self.assertEqual(s["listeners"][0], {"port": self.svc.port, "bindAddress": "127.0.0.1", "requireTls": False,
                                             "enabled": True})

    def test_tests_without_a_tenant(self):
        self.assertEqual(self.svc.call("tenant.test"),
                         {"ok": False, "message": "Der Versand ist noch nicht eingerichtet – bitte unter „Versand“ "
                                                  "speichern"})
        self.assertEqual(self.svc.call("testmail", {"to": "it@firma.example"}),
                         {"ok": False, "message": "Der Versand ist noch nicht eingerichtet."})

    def test_tls_list(self):
        res = self.svc.call("tls.list")
        self.assertEqual(list(res), ["current", "store"])
        self.assertEqual(res["current"], self.svc.call("status")["tls"])
        self.assertEqual(res["store"], [])

    def test_diagnostics_of_a_fresh_installation(self):
        checks = self.svc.call("diag.run")
        self.assertEqual([c["id"] for c in checks],
                         ["service", f"port-{self.svc.port}", f"port-{self.svc.tls_port}", "tls", "upstream", "queue",
                          "devices", "disk"])
        for c in checks:
            self.assertEqual(list(c)[:4], ["id", "title", "status", "message"])
        port = checks[1]
        self.assertEqual(port, {"id": f"port-{self.svc.port}", "title": f"SMTP-Port {self.svc.port}", "status": "ok",
                                "message": "Antwortet: 220 relay.test ESMTP Service Ready",
                                "hint": "Geräte im Netz brauchen eine Firewall-Freigabe für diesen Port "
                                        "(Einstellungen → „Firewall öffnen“)."})
        self.assertEqual(checks[4], {"id": "upstream", "title": "Versand", "status": "fail",
                                     "message": "Der Versand ist noch nicht eingerichtet.",
                                     "hint": "Unter „Versand“ Microsoft 365 oder einen SMTP-Server einrichten (oder "
                                             "den Assistenten starten)."})
        self.assertEqual(checks[5], {"id": "queue", "title": "Warteschlange", "status": "ok",
                                     "message": "Leer – alle Mails sind zugestellt."})
        self.assertEqual(checks[6]["message"], "Noch keine Geräte eingerichtet.")
        self.assertRegex(checks[0]["message"], r"^Postwerft 0\.9\.2 läuft seit \d\d\.\d\d\.\d{4} \d\d:\d\d$")
        self.assertRegex(checks[7]["message"], r"^\d+(\.\d)? (KB|MB|GB|TB) frei auf dem Datenlaufwerk$")


class Devices(ControlCase, SharedServiceCase):
    @classmethod
    def prepare(cls, svc):
        svc.configure(deviceAddress="192.0.2.10")

    def test_create_get_update_new_password_delete(self):
        d = self.svc.call("device.create", {"name": "Scanner Flur", "type": "scanner", "enabled": True,
                                            "allowedSender": "scan@firma.example"})
        self.assertEqual(list(d), DEVICE_KEYS)
        self.assertEqual(d["username"], "scanner-flur")
        self.assertRegex(d["password"], r"^[A-Z][a-z][2-9][a-z]-")
        self.assertEqual((d["serverIp"], d["ports"], d["requireTls"]),
                         ("192.0.2.10", [self.svc.port, self.svc.tls_port], False))
        self.assertEqual(self.svc.call("device.get", {"id": d["id"]}), d)
        self.assertEqual(len(self.log_lines(f'meldung="Gerät angelegt" geraet="Scanner Flur" benutzer=scanner-flur')),
                         1)

        # Without a password the stored one stays.
        upd = self.svc.call("device.update", dict(d, name="Scanner Keller", password=""))
        self.assertEqual((upd["name"], upd["password"]), ("Scanner Keller", d["password"]))
        self.assertEqual(len(self.log_lines('meldung="Gerät geändert" geraet="Scanner Keller"')), 1)

        fresh = self.svc.call("device.newPassword", {"id": d["id"]})
        self.assertNotEqual(fresh["password"], upd["password"])
        with smtplib.SMTP("127.0.0.1", self.svc.port, timeout=30) as s:
            s.login("scanner-flur", fresh["password"])

        self.assertEqual(self.svc.call("device.delete", {"id": d["id"]}), True)
        self.assertEqual(len(self.log_lines(f'meldung="Gerät gelöscht" id={d["id"]}')), 1)
        self.assertError("nicht gefunden", "device.get", {"id": d["id"]})
        self.assertError("nicht gefunden", "device.delete", {"id": d["id"]})

    def test_store_validation_reaches_the_client(self):
        self.assertError('Absenderadresse ungültig: "kein-absender"', "device.create",
                         {"name": "X", "allowedSender": "kein-absender"})
        self.assertError("nicht gefunden", "device.update", {"id": 999, "name": "X", "allowedSender": "a@b.example"})

    def test_create_takes_the_tenant_default_sender(self):
        self.svc.call("tenant.save", {"tenant": {"driver": "pickup", "defaultSender": "Relay@Firma.Example"}})
        d = self.svc.call("device.create", {"name": "Kamera"})
        self.assertEqual(d["allowedSender"], "relay@firma.example")
        self.svc.call("device.delete", {"id": d["id"]})


class UnknownSenders(ControlCase, ServiceTestCase):
    """Unknown clients from their own loopback addresses (127.0.0.x)."""

    def setUp(self):
        super().setUp()
        self.configure(banMaxFailures=2)
        self.start()

    def knock(self, source, user=None, mail_from=None, ehlo="drucker.local"):
        d = SmtpDialog(self.port)
        try:
            # SmtpDialog connects from 127.0.0.1; rebind for another source.
            d.sock.close()
            d.sock = socket.create_connection(("127.0.0.1", self.port), timeout=20, source_address=(source, 0))
            d.buf = b""
            d.reply()
            d.cmd(f"EHLO {ehlo}")
            if user is not None:
                import base64
                d.cmd("AUTH PLAIN " + base64.b64encode(f"\0{user}\0falsch".encode()).decode())
            if mail_from is not None:
                d.cmd(f"MAIL FROM:<{mail_from}>")
            d.cmd("QUIT")
        finally:
            d.close()

    def test_list_adopt_dismiss_and_bans(self):
        self.knock("127.0.0.2", user="geraet@firma.example")
        self.knock("127.0.0.2", user="geraet@firma.example")  # second failure: banned
        self.knock("127.0.0.3", mail_from="scan@drucker.local")
        self.knock("127.0.0.4", mail_from="alarm@firma.example")

        listed = self.call("unknown.list")
        self.assertEqual(sorted(u["ip"] for u in listed), ["127.0.0.2", "127.0.0.3", "127.0.0.4"])
        for u in listed:
            self.assertEqual(list(u), ["ip"] + (["hostname"] if "hostname" in u else []) + [
                "helo", "username", "from", "reason", "attempts", "firstSeen", "lastSeen"])
            self.assertEqual(u["helo"], "drucker.local")
        status = self.call("status")
        self.assertEqual(list(status["bans"]), ["127.0.0.2"])
        self.assertRegex(status["bans"]["127.0.0.2"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$")
        self.assertEqual(status["warnings"][-1],
                         {"kind": "unknown", "message": "3 unbekannte(s) Gerät(e) versuchen, Mails zu senden."})
        bans = [c for c in self.call("diag.run") if c["id"] == "bans"]
        self.assertEqual(bans, [{"id": "bans", "title": "Gesperrte IP-Adressen", "status": "info",
                                 "message": "127.0.0.2",
                                 "hint": "Nach zu vielen Fehlversuchen gesperrt; die Sperre endet automatisch."}])

        # Learn mode takes the login name, which is an address, as sender too.
        d = self.call("unknown.adopt", {"ip": "127.0.0.2", "name": "Drucker", "type": "mfp", "mode": "learn"})
        self.assertEqual(list(d)[:15], DEVICE_KEYS[:14] + ["learnPasswordUntil"])
        self.assertEqual((d["username"], d["allowedSender"], d["allowedNets"], d["senderMode"]),
                         ("geraet@firma.example", "geraet@firma.example", ["127.0.0.2"], "domain"))
        self.assertEqual(self.call("status")["bans"], {})  # the adoption lifted the ban
        self.assertEqual(len(self.log_lines('meldung="Unbekanntes Gerät übernommen" geraet=Drucker ip=127.0.0.2 '
                                            'modus=learn')), 1)

        # A ".local" sender, no login and no tenant leave no sender: the store
        # refuses the device and the unknown sender stays.
        self.assertError('Absenderadresse ungültig: ""', "unknown.adopt",
                         {"ip": "127.0.0.3", "name": "Scanner", "mode": "noauth"})
        d = self.call("unknown.adopt", {"ip": "127.0.0.3", "name": "Scanner", "mode": "noauth",
                                        "sender": "scan@firma.example"})
        self.assertEqual((d["allowNoAuth"], d["allowedSender"], d["username"]), (True, "scan@firma.example", "scanner"))
        self.assertError("Das Gerät hat keine Anmeldung versucht – bitte „Ohne Anmeldung“ oder „Neue Zugangsdaten“ "
                         "wählen", "unknown.adopt", {"ip": "127.0.0.4", "name": "Alarm", "mode": "learn"})
        self.assertError('unbekannter Modus "alles"', "unknown.adopt", {"ip": "127.0.0.4", "name": "A", "mode": "alles"})

        self.assertEqual(self.call("unknown.dismiss", {"ip": "127.0.0.4"}), True)
        self.assertEqual(self.call("unknown.list"), [])
        self.assertError("unbekanntes Gerät 127.0.0.4 nicht gefunden", "unknown.adopt", {"ip": "127.0.0.4", "name": "A"})

    def test_unban_addresses_and_networks(self):
        for _ in range(2):
            self.knock("127.0.0.5", user="x")
            self.knock("127.0.0.6", user="x")
        self.assertEqual(sorted(self.call("status")["bans"]), ["127.0.0.5", "127.0.0.6"])
        self.assertError('ungültige IP-Adresse "kein-netz"', "bans.unban", {"ip": "kein-netz"})
        self.assertEqual(self.call("bans.unban", {"ip": " 127.0.0.5 "}), True)
        self.assertEqual(list(self.call("status")["bans"]), ["127.0.0.6"])
        self.assertEqual(self.call("bans.unban", {"ip": "127.0.0.0/24"}), True)
        self.assertEqual(self.call("status")["bans"], {})

    def test_reverse_names_are_looked_up(self):
        self.knock("127.0.0.1", user="wer")
        listed = self.call("unknown.list")
        self.assertEqual(len(listed), 1)
        # 127.0.0.1 has a name in /etc/hosts; no trailing dot.
        self.assertTrue(listed[0].get("hostname", "").startswith("localhost"), listed[0])


class Settings(ControlCase, ServiceTestCase):
    def test_validation_texts_and_defaults(self):
        self.configure()
        self.start()
        base = self.call("settings.get")

        def with_(**changes):
            s = json.loads(json.dumps(base))
            s.update(changes)
            return s

        listener = {"port": 587, "bindAddress": "", "requireTls": False, "enabled": True}
        for settings, text in [
            (with_(listeners=[dict(listener, port=0, enabled=False)]), "ungültiger Port 0"),
            (with_(listeners=[listener, dict(listener, requireTls=True)]), "Port 587 ist doppelt eingetragen"),
            (with_(listeners=[dict(listener, bindAddress="irgendwo")]), 'Bind-Adresse ungültig: "irgendwo"'),
            (with_(logRetentionDays=0), "Aufbewahrung muss zwischen 1 und 3650 Tagen liegen"),
            (with_(logRetentionDays=3651), "Aufbewahrung muss zwischen 1 und 3650 Tagen liegen"),
            (with_(adminEmail="admin"), "Admin-Adresse ungültig"),
            ({}, "Aufbewahrung muss zwischen 1 und 3650 Tagen liegen"),
        ]:
            self.assertError(text, "settings.save", settings)
        self.assertEqual(self.call("settings.get"), base)  # nothing stored

        saved = self.call("settings.save", with_(maxAttempts=-1, banMinutes=0, adminEmail="IT <it@firma.example>",
                                                 logRetentionDays=3650))
        self.assertEqual((saved["maxAttempts"], saved["banMinutes"], saved["logRetentionDays"]), (8, 15, 3650))
        self.assertEqual(self.call("settings.get"), saved)
        # Only the administrator's address changed: no listener restart.
        self.assertEqual(self.log_lines("Listener werden neu gestartet"), [])

    def test_listener_change_restarts_them(self):
        self.configure()
        self.start()
        s = self.call("settings.get")
        new_port = free_port()
        s["listeners"] = [{"port": new_port, "bindAddress": "127.0.0.1", "requireTls": False, "enabled": True}]
        s["hostname"] = "neu.test"
        self.call("settings.save", s)
        self.assertEqual(len(self.log_lines('meldung="SMTP-Einstellungen geändert, Listener werden neu gestartet"')), 1)

        def answers():
            try:
                d = SmtpDialog(new_port, timeout=5)
            except OSError:
                return None
            try:
                return d.reply()
            finally:
                d.close()

        self.assertEqual(self.wait_until(answers, what="new listener"), (220, ["neu.test ESMTP Service Ready"]))
        self.wait_until(lambda: self.call("status")["listeners"] == [f"127.0.0.1:{new_port}"], what="status")
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", self.port), timeout=5).close()
        self.assertEqual(self.call("status")["ports"], [new_port])

    def test_a_port_in_use_becomes_a_listener_warning(self):
        self.configure()
        self.start()
        blocker = socket.socket()
        blocker.bind(("127.0.0.1", 0))
        blocker.listen()
        self.addCleanup(blocker.close)
        taken = blocker.getsockname()[1]
        s = self.call("settings.save", dict(self.call("settings.get"), listeners=[
            {"port": self.port, "bindAddress": "127.0.0.1", "requireTls": False, "enabled": True},
            {"port": taken, "bindAddress": "127.0.0.1", "requireTls": False, "enabled": True}]))
        self.assertEqual(len(s["listeners"]), 2)
        status = self.wait_until(lambda: (st := self.call("status")).get("listenerError") and st, what="error")
        self.assertEqual(status["warnings"][0]["kind"], "listener")
        self.assertIn(str(taken), status["warnings"][0]["message"])
        self.assertEqual(status["listeners"], [f"127.0.0.1:{self.port}"])
        checks = self.call("diag.run")
        self.assertEqual([c["id"] for c in checks][:4], ["service", "listener", f"port-{self.port}", f"port-{taken}"])
        self.assertEqual(checks[1]["status"], "fail")
        self.assertEqual(checks[1]["hint"], "Ein anderes Programm (z. B. IIS-SMTP, ein anderer Mailserver) belegt den "
                                            "Port. Port freigeben oder unter Einstellungen ändern.")


class Tenant(ControlCase, ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.configure(hostname="relay.test")
        self.start()

    def peer(self, *args):
        p = Peer("fake_smtp.py", os.path.join(self.dir, f"peer{len(self.procs)}.jsonl"), *args)
        self.addCleanup(p.close)
        return p

    def test_validation_and_the_mail_loop(self):
        def smtp(**fields):
            return {"tenant": dict({"driver": "smtp", "smtpHost": "mx.firma.example", "smtpPort": 25}, **fields)}

        for params, text in [
            (smtp(smtpHost=" "), "Bitte den SMTP-Server eintragen"),
            (smtp(smtpPort=70000), "ungültiger Port 70000 für den SMTP-Server"),
            (smtp(smtpTls="ssl"), 'unbekannte Verschlüsselung "ssl"'),
            (smtp(defaultSender="Kein Absender"), 'Standard-Absender ungültig: "kein absender"'),
            (smtp(smtpHost="localhost", smtpPort=self.port),
             "Der SMTP-Server zeigt auf Postwerft selbst – das würde eine Mail-Schleife erzeugen"),
            (smtp(smtpHost="127.0.0.1", smtpPort=self.tls_port),
             "Der SMTP-Server zeigt auf Postwerft selbst – das würde eine Mail-Schleife erzeugen"),
            ({"tenant": {"driver": "graph"}, "pfxBase64": "%%%"}, "Zertifikatsdatei ist beschädigt"),
            ({"tenant": {"driver": "graph"}, "pfxBase64": "AAAA"}, None),
        ]:
            if text is None:
                with self.assertRaises(ControlError) as cm:
                    self.call("tenant.save", params)
                self.assertTrue(str(cm.exception).startswith("Zertifikatsdatei (PFX) nicht lesbar"), cm.exception)
            else:
                self.assertError(text, "tenant.save", params)
        self.assertEqual(self.query("SELECT * FROM tenants"), [])
        t = self.call("tenant.save", smtp(smtpHost="localhost", smtpPort=free_port()))
        self.assertEqual(t["smtpHost"], "localhost")

    def test_pickup_tenant_test_and_test_mail(self):
        t = self.call("tenant.save", {"tenant": {"driver": "pickup", "name": "Test", "defaultSender": " Relay@Firma.Example",
                                                 "senders": [" A@Firma.Example ", ""]}})
        self.assertEqual((t["id"], t["driver"], t["defaultSender"], t["senders"]),
                         (1, "pickup", "relay@firma.example", ["a@firma.example"]))
        self.assertEqual(len(self.log_lines('meldung="Microsoft-365-Verbindung gespeichert" tenant="" anwendung="" '
                                            'art=certificate')), 1)
        self.assertEqual(self.call("tenant.test"),
                         {"ok": True, "message": "Pickup-Treiber aktiv: Mails werden als .eml-Datei abgelegt."})
        self.assertEqual(self.call("testmail", {"to": "kein Empfänger"}),
                         {"ok": False, "message": "Empfängeradresse ungültig."})
        self.assertEqual(self.call("testmail", {"from": "", "to": ""}),
                         {"ok": False, "message": "Absender und Empfänger angeben."})
        self.assertEqual(self.call("testmail", {"from": "a@firma.example\r\nBcc: alle@firma.example",
                                                "to": "it@firma.example"}),
                         {"ok": False, "message": "Absenderadresse ungültig."})
        self.assertEqual(self.query("SELECT * FROM maillog"), [])

        res = self.call("testmail", {"to": "it@firma.example"})
        self.assertEqual(list(res), ["ok", "message", "requestId"])
        self.assertEqual(res["message"], "Testmail von relay@firma.example an it@firma.example wurde an den "
                                         "Pickup-Ordner übergeben.")
        files = glob.glob(os.path.join(self.data, "pickup", "*.eml"))
        self.assertEqual(res["requestId"], "pickup:" + os.path.basename(files[0]))
        with open(files[0], "rb") as f:
            mail = f.read().decode()
        self.assertIn("\r\nFrom: Postwerft <relay@firma.example>\r\nTo: <it@firma.example>\r\n"
                      "Subject: Postwerft Testmail\r\n", mail)
        self.assertTrue(mail.endswith(f"\r\n\r\nDiese Testmail wurde von Postwerft auf {socket.gethostname()} "
                                      "gesendet.\r\nWenn sie angekommen ist, funktioniert der Versand über Microsoft "
                                      "365.\r\n"), mail)
        row = self.query("SELECT * FROM maillog")[0]
        self.assertEqual((row["device_id"], row["device_name"], row["client_ip"], row["subject"], row["mail_from"],
                          row["rcpt_to"], row["status"], row["request_id"], row["size"]),
                         (0, "Testmail", "lokal", "Postwerft Testmail", "relay@firma.example", "it@firma.example",
                          "sent", res["requestId"], len(mail.encode()) - mail.encode().index(b"From: Postwerft")))
        self.assertEqual(len(self.log_lines('meldung="Testmail gesendet" von=relay@firma.example an=it@firma.example')),
                         1)
        checks = self.call("diag.run")
        up = [c for c in checks if c["id"] == "upstream"]
        self.assertEqual(up, [{"id": "upstream", "title": "Versand: Testbetrieb (Pickup)", "status": "warn",
                               "message": "Mails werden nur als .eml abgelegt: " + os.path.join(self.data, "pickup"),
                               "hint": "Für den Produktivbetrieb Microsoft 365 oder einen SMTP-Server einrichten."}])

    def test_smtp_tenant_test_and_mail_through_a_fake_server(self):
        peer = self.peer("--user", "relay", "--password", "Relay-Pw")
        t = self.call("tenant.save", {"tenant": {"driver": "smtp", "smtpHost": "127.0.0.1", "smtpPort": peer.port,
                                                 "smtpTls": "none", "smtpUsername": "relay@firma.example"},
                                      "smtpPassword": "falsch"})
        self.assertTrue(t["hasSmtpPassword"])
        res = self.call("tenant.test")
        self.assertFalse(res["ok"])
        self.assertEqual(res["message"], "Der SMTP-Server lehnt die Anmeldung ab (Benutzername/Passwort prüfen): "
                                         "Anmeldung fehlgeschlagen")
        auth = [c for c in self.call("diag.run") if c["id"] in ("dns-smtp", "upstream-auth")]
        self.assertEqual([c["id"] for c in auth], ["dns-smtp", "upstream-auth"])
        self.assertEqual((auth[0]["status"], auth[0]["message"]), ("ok", "127.0.0.1"))
        self.assertEqual((auth[1]["status"], auth[1]["hint"]),
                         ("fail", "Zugangsdaten unter „Versand“ prüfen; Details stehen in der Meldung."))

        peer.close()
        peer = self.peer("--user", "relay@firma.example", "--password", "Relay-Pw")
        self.call("tenant.save", {"tenant": dict(t, smtpPort=peer.port), "smtpPassword": "Relay-Pw"})
        self.assertEqual(self.call("tenant.test"), {
            "ok": True, "message": f"Verbindung zu 127.0.0.1:{peer.port} erfolgreich, Anmeldung als "
                                   "relay@firma.example erfolgreich."})
        # No sender given and no default sender: the SMTP user name.
        res = self.call("testmail", {"to": "IT <it@firma.example>"})
        self.assertEqual((res["ok"], res["message"]),
                         (True, "Testmail von relay@firma.example an it@firma.example wurde an den SMTP-Server "
                                "127.0.0.1 übergeben."))
        got = peer.received()[-1]
        self.assertEqual((got["mail"].split()[1], got["rcpt"]), ("FROM:<relay@firma.example>",
                                                                  ["RCPT TO:<it@firma.example>"]))
        self.assertEqual(self.call("tenant.save", {"tenant": dict(t, smtpPort=peer.port), "clearSmtpPassword": True})
                         ["hasSmtpPassword"], False)

    def test_failed_test_mail_is_logged(self):
        peer = self.peer("--reply", "rcpt=550 5.1.1 Postfach unbekannt")
        self.call("tenant.save", {"tenant": {"driver": "smtp", "smtpHost": "127.0.0.1", "smtpPort": peer.port,
                                             "smtpTls": "none", "defaultSender": "relay@firma.example"}})
        res = self.call("testmail", {"to": "weg@firma.example"})
        self.assertFalse(res["ok"])
        self.assertIn("Postfach unbekannt", res["message"])
        row = self.query("SELECT * FROM maillog")[0]
        self.assertEqual((row["status"], row["error"], row["device_name"]), ("failed", res["message"], "Testmail"))
        self.assertEqual(len(self.log_lines('meldung="Testmail fehlgeschlagen" von=relay@firma.example '
                                            'an=weg@firma.example')), 1)


class Queue(ControlCase, ServiceTestCase):
    """Rows that cannot be delivered because no upstream is set up."""

    def test_list_retry_delete_and_dead_letters(self):
        self.configure(maxAttempts=1)
        dev = self.create_device(name="Anlage", username="anlage", password="Anlage-Pw-1",
                                 allowedSender="anlage@firma.example")
        self.start()
        for i in range(2):
            with smtplib.SMTP("127.0.0.1", self.port, timeout=30) as s:
                s.login("anlage", "Anlage-Pw-1")
                s.sendmail("anlage@firma.example", ["kunde@kunde.example"], f"Subject: Nr {i}\r\n\r\nText\r\n")
        rows = self.wait_until(lambda: (r := self.call("queue.list")) and all(x["status"] == "dead" for x in r)
                               and len(r) == 2 and r, what="dead letters")
        self.assertEqual(list(rows[0]), ["id", "logId", "deviceId", "deviceName", "tenantId", "from", "recipients",
                                         "subject", "size", "attempts", "nextAttempt", "status", "lastError",
                                         "createdAt"])
        self.assertEqual((rows[0]["deviceId"], rows[0]["subject"], rows[0]["lastError"]),
                         (dev["id"], "Nr 0", "Der Versand ist noch nicht eingerichtet – bitte unter „Versand“ "
                                             "speichern"))
        status = self.call("status")
        self.assertEqual(status["warnings"][-1], {"kind": "deadletter", "message": "2 Mail(s) konnten nicht "
                                                  "zugestellt werden und warten in der Warteschlange."})
        self.assertEqual([r["subject"] for r in status["recent"]], ["Nr 1", "Nr 0"])
        queue = [c for c in self.call("diag.run") if c["id"] == "queue"][0]
        self.assertEqual((queue["status"], queue["message"]),
                         ("warn", "Leer – alle Mails sind zugestellt.; 2 Mail(s) nicht zustellbar"))

        # A pickup tenant, then one row retried by ID: it is delivered.
        self.save_tenant(driver="pickup")
        self.assertEqual(self.call("queue.retry", {"id": rows[0]["id"]}), 1)
        self.wait_until(lambda: len(self.call("queue.list")) == 1, what="delivery")
        spool = rows[1]["id"]
        path = self.query("SELECT path FROM queue WHERE id=?", spool)[0]["path"]
        self.assertTrue(os.path.exists(path))
        self.assertEqual(self.call("queue.delete", {"id": spool}), True)
        self.assertFalse(os.path.exists(path))
        self.assertEqual(self.call("queue.list"), [])
        self.assertEqual(self.query("SELECT status FROM maillog WHERE id=?", rows[1]["logId"])[0]["status"], "deleted")
        self.assertEqual(len(self.log_lines(f'meldung="Mail aus der Warteschlange gelöscht" queueId={spool} '
                                            'geraet=Anlage')), 1)
        logs = self.call("log.list", {"status": "sent"})
        self.assertEqual([l["subject"] for l in logs], ["Nr 0"])
        self.assertError('unbekannter Status "irgendwas"', "log.list", {"status": "irgendwas"})

    def test_retry_all(self):
        self.configure(maxAttempts=1)
        self.create_device(name="Anlage", username="anlage", password="Anlage-Pw-1",
                           allowedSender="anlage@firma.example")
        self.start()
        with smtplib.SMTP("127.0.0.1", self.port, timeout=30) as s:
            s.login("anlage", "Anlage-Pw-1")
            for i in range(3):
                s.sendmail("anlage@firma.example", ["kunde@kunde.example"], f"Subject: {i}\r\n\r\nx\r\n")
        self.wait_until(lambda: len(self.query("SELECT id FROM queue WHERE status='dead'")) == 3, what="dead")
        self.save_tenant(driver="pickup")
        self.assertEqual(self.call("queue.retry", {"all": True}), 3)
        self.wait_until(lambda: self.call("queue.list") == [], what="deliveries")
        self.assertEqual(len(glob.glob(os.path.join(self.data, "pickup", "*.eml"))), 3)


class ExportImport(ControlCase, ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.configure(hostname="alt.test", adminEmail="it@firma.example")
        self.scanner = self.create_device(name="Scanner", username="scanner", password="Scanner-Pw-1",
                                          allowedSender="scan@firma.example")
        self.save_tenant(driver="smtp", smtpHost="mx.firma.example", smtpPort=587, smtpUsername="relay")
        self.pwtest("smtp-password", "Relay-Pw")
        self.start()
        self.other = ServiceEnv()
        self.addCleanup(self.other.close)

    def test_round_trip_with_secrets_into_another_machine(self):
        self.assertError("Das Export-Passwort muss mindestens 8 Zeichen lang sein", "config.export",
                         {"password": "1234567"})
        doc = self.call("config.export", {"password": "Export-Pw-1"})
        self.assertEqual(list(doc), ["product", "version", "exportedAt", "settings", "tenants", "devices", "secrets"])
        plain = self.call("config.export")
        self.assertNotIn("secrets", plain)

        self.other.configure()
        self.other.start()
        new_port = free_port()
        doc["settings"]["listeners"] = [{"port": new_port, "bindAddress": "127.0.0.1", "requireTls": False,
                                         "enabled": True}]
        before = self.other.call("settings.get")
        self.assertError("Das Passwort für den Export ist falsch", "config.import",
                         {"data": doc, "password": "Falsch-Pw-1"}, svc=self.other)
        self.assertError("Der Export enthält verschlüsselte Zugangsdaten – bitte das Export-Passwort angeben",
                         "config.import", {"data": doc}, svc=self.other)
        self.assertError("Die Datei ist kein gültiger Postwerft-Export", "config.import",
                         {"data": dict(doc, product="postwerft")}, svc=self.other)
        self.assertEqual(self.other.call("settings.get"), before)
        self.assertEqual(self.other.call("device.list"), [])

        res = self.other.call("config.import", {"data": doc, "password": "Export-Pw-1"})
        self.assertEqual(json.dumps(res), json.dumps({"devices": 1, "tenants": 1, "secretsApplied": True,
                                                      "newPasswords": None}))
        # Listeners were restarted before the answer.
        d = SmtpDialog(new_port, timeout=10)
        self.assertEqual(d.reply(), (220, ["alt.test ESMTP Service Ready"]))
        d.close()
        # The device password survived, sealed again for this machine.
        with smtplib.SMTP("127.0.0.1", new_port, timeout=30) as s:
            s.login("scanner", "Scanner-Pw-1")
        tenant = self.other.call("tenant.get")
        self.assertEqual((tenant["smtpHost"], tenant["hasSmtpPassword"]), ("mx.firma.example", True))
        self.assertEqual(self.other.call("settings.get")["adminEmail"], "it@firma.example")
        self.assertEqual(len(self.log_lines('meldung="Konfiguration importiert" geraete=1 zugangsdatenUebernommen=true',
                                            svc=self.other)), 1)

        # The same document again updates the device found by its user name.
        res = self.other.call("config.import", {"data": plain, "password": "wird ignoriert"})
        self.assertEqual(res, {"devices": 1, "tenants": 1, "secretsApplied": False, "newPasswords": None})

    def test_partial_import_still_renews_the_service(self):
        doc = self.call("config.export")
        self.other.configure()
        self.other.start()
        new_port = free_port()
        doc["settings"]["listeners"] = [{"port": new_port, "bindAddress": "127.0.0.1", "requireTls": False,
                                         "enabled": True}]
        doc["devices"].append(dict(doc["devices"][0], username="zweiter", name="Zweiter", allowedSender="kaputt"))
        with self.assertRaises(ControlError) as cm:
            self.other.call("config.import", {"data": doc})
        self.assertTrue(str(cm.exception).startswith('Gerät "Zweiter": '), cm.exception)
        # The settings were written before the device failed: they are live.
        self.assertEqual(self.other.call("settings.get")["listeners"][0]["port"], new_port)
        d = SmtpDialog(new_port, timeout=10)
        self.assertEqual(d.reply()[0], 220)
        d.close()
        self.assertEqual([x["name"] for x in self.other.call("device.list")], ["Scanner"])


class BadRequests(ControlCase, SharedServiceCase):
    """Requests that are broken or clients that misbehave: the service
    answers or drops that connection and keeps serving the others."""

    def sock(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(30)
        s.connect(self.svc.env["POSTWERFT_SOCKET"])
        self.addCleanup(s.close)
        return s

    def ping_ok(self):
        self.assertEqual(self.svc.call("ping"), {"version": "0.9.2"})

    def test_malformed_and_oversized_requests(self):
        path = self.svc.env["POSTWERFT_SOCKET"]
        for raw in (b"{kaputt\n", b"[1,2]\n", b'{"method": 7}\n'):
            self.assertEqual(json.loads(control_exchange(path, raw)), {"error": "ungültige Anfrage"}, raw)
        # The first value counts; what follows is ignored.
        self.assertEqual(json.loads(control_exchange(path, b'{"method":"ping"} {"method":"kaputt"}\n')),
                         {"result": {"version": "0.9.2"}})
        big = b'{"method":"ping","params":"' + b"x" * (33 * 1024 * 1024) + b'"}\n'
        try:
            answer = control_exchange(path, big)
            self.assertEqual(json.loads(answer), {"error": "ungültige Anfrage"})
        except (BrokenPipeError, ConnectionResetError):
            pass  # dropped after the limit: equally fine
        self.ping_ok()

    def test_silent_and_vanishing_clients(self):
        silent = self.sock()  # connects and says nothing
        half = self.sock()
        half.sendall(b'{"method":"sta')  # stops in the middle
        gone = self.sock()
        gone.sendall(b'{"method":"diag.run"}\n')
        gone.close()  # leaves before the answer
        for _ in range(3):
            self.ping_ok()
        self.assertEqual(self.svc.call("status")["version"], "0.9.2")
        del silent, half

    def test_a_failing_method_does_not_disturb_the_rest(self):
        self.assertError("nicht gefunden", "device.newPassword", {"id": 424242})
        self.assertError("ungültige Parameter: ungültiger Wert für „tenant.smtpPort“ (erwartet: ganze Zahl)",
                         "tenant.save", {"tenant": {"smtpPort": "fünfundzwanzig"}})
        self.ping_ok()

    def test_parallel_requests(self):
        import threading
        results = []

        def worker():
            results.append(self.svc.call("status")["version"])

        threads = [threading.Thread(target=worker) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(results, ["0.9.2"] * 8)


class StartAndStop(ServiceTestCase):
    def test_socket_taken_by_a_live_service(self):
        self.configure()
        first = self.start()
        other = ServiceEnv()
        self.addCleanup(other.close)
        env = dict(other.env, POSTWERFT_SOCKET=self.env["POSTWERFT_SOCKET"])
        other.configure()
        p = other.start("-data", other.data, env=env)
        self.assertEqual(self.call("ping"), {"version": "0.9.2"})  # still the first one
        log = other.log_text()
        self.assertIn('meldung="Verwaltungs-Schnittstelle nicht verfügbar" endpunkt=' + self.env["POSTWERFT_SOCKET"],
                      log)
        other.syslog.wait_for("Postwerft: Verwaltungs-Schnittstelle nicht verfügbar: ")
        rc, _, _ = other.stop(p)
        self.assertEqual(rc, 0)
        # The socket file still belongs to the first service.
        self.assertEqual(self.call("ping"), {"version": "0.9.2"})
        rc, _, _ = self.stop(first)
        self.assertEqual(rc, 0)
        self.assertFalse(os.path.exists(self.env["POSTWERFT_SOCKET"]))

    def test_stop_while_requests_run(self):
        self.configure()
        p = self.start()
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(self.env["POSTWERFT_SOCKET"])  # waiting for its request
        self.addCleanup(s.close)
        started = time.monotonic()
        rc, _, _ = self.stop(p)
        self.assertEqual(rc, 0)
        self.assertLess(time.monotonic() - started, 30)
