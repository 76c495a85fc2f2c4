"""The SMTP intake through the running service with real clients: login,
device resolution, the sender policy and header rewrite, every refusal
with its exact reply and mail-log row, bans, STARTTLS and the TLS
profiles."""
import base64
import os
import re
import smtplib
import ssl
import subprocess

from harness import ServiceEnv, SharedServiceCase, SmtpDialog

SCANNER = dict(name="Scanner Flur", type="scanner", username="scanner", password="Geheim-123",
               allowedSender="scan@firma.example", senderMode="domain", replyToOriginal=True)


def b64(text):
    return base64.b64encode(text.encode()).decode()


def plain(user, password, identity=""):
    return b64(f"{identity}\0{user}\0{password}")


def unfold(header):
    """The header fields with folded lines joined (RFC 5322 §2.2.3)."""
    return re.sub(r"\r\n(?=[ \t])", "", header)


class IntakeCase(SharedServiceCase):
    """Helpers shared by the intake tests."""

    @classmethod
    def prepare(cls, svc):
        svc.configure(hostname="relay.test")
        cls.scanner = svc.create_device(**SCANNER)

    def dialog(self, port=None, ehlo="geraet.local"):
        d = SmtpDialog(port or self.svc.port)
        self.assertEqual(d.reply(), (220, ["relay.test ESMTP Service Ready"]))
        code, _ = d.cmd(f"EHLO {ehlo}")
        self.assertEqual(code, 250)
        self.addCleanup(d.close)
        return d

    def login(self, d, user="scanner", password="Geheim-123"):
        self.assertEqual(d.text(f"AUTH PLAIN {plain(user, password)}"), "235 2.7.0 Authentication succeeded")

    def send(self, d, body, mail_from="scan@firma.example", rcpts=("empfaenger@kunde.example",)):
        self.assertEqual(d.text(f"MAIL FROM:<{mail_from}>"), "250 2.1.0 Absender OK")
        for r in rcpts:
            self.assertEqual(d.text(f"RCPT TO:<{r}>"), "250 2.1.5 Empfänger OK")
        code, _ = d.cmd("DATA")
        self.assertEqual(code, 354)
        # Transparency (RFC 5321 §4.5.2): a leading dot is doubled on the wire.
        stuffed = "\r\n".join("." + l if l.startswith(".") else l for l in body.split("\n"))
        d.send(stuffed + "\r\n.\r\n")
        return d.reply()

    def last_log(self):
        return self.svc.query("SELECT * FROM maillog ORDER BY id DESC LIMIT 1")[0]


class Acceptance(IntakeCase):
    def test_ehlo_offers_the_extensions(self):
        d = SmtpDialog(self.svc.port)
        d.reply()
        code, lines = d.cmd("EHLO geraet.local")
        self.assertEqual(code, 250)
        self.assertEqual(lines, ["relay.test", "PIPELINING", "8BITMIME", "ENHANCEDSTATUSCODES", "SIZE 157286400",
                                 "STARTTLS", "AUTH PLAIN LOGIN"])
        d.close()
        # On the port that requires TLS: no AUTH before STARTTLS, then AUTH and no STARTTLS.
        d = SmtpDialog(self.svc.tls_port)
        d.reply()
        _, lines = d.cmd("EHLO geraet.local")
        self.assertIn("STARTTLS", lines)
        self.assertFalse(any(l.startswith("AUTH") for l in lines))
        self.assertEqual(d.text(f"AUTH PLAIN {plain('scanner', 'Geheim-123')}"), "523 5.7.10 TLS is required")
        d.starttls()
        _, lines = d.cmd("EHLO geraet.local")
        self.assertIn("AUTH PLAIN LOGIN", lines)
        self.assertNotIn("STARTTLS", lines)
        d.close()

    def test_accepted_message_is_rewritten_spooled_queued_and_logged(self):
        d = self.dialog(ehlo="printer (lobby);")
        self.login(d)
        code, lines = self.send(d, "\n".join([
            "From: Hans Muster <hans@privat.example>",
            "To: empfaenger@kunde.example",
            "Bcc: geheim@kunde.example",
            "Sender: x@privat.example",
            "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=",
            "X-Folded: eins",
            "  zwei",
            "",
            "Hallo",
            ".Punkt am Zeilenanfang",
        ]), mail_from="hans@privat.example")
        self.assertEqual((code, lines), (250, ["2.0.0 Nachricht angenommen"]))

        row = self.svc.query("SELECT * FROM queue ORDER BY id DESC LIMIT 1")[0]
        self.assertEqual(row["mail_from"], "scan@firma.example")
        self.assertEqual(row["rcpts"], '["empfaenger@kunde.example"]')
        self.assertEqual(row["subject"], "Grüße")
        self.assertEqual(row["device_name"], "Scanner Flur")
        log = self.svc.query("SELECT * FROM maillog WHERE id=?", row["log_id"])[0]
        self.assertEqual((log["client_ip"], log["mail_from"], log["rcpt_to"]),
                         ("127.0.0.1", "scan@firma.example", "empfaenger@kunde.example"))
        self.assertIn(log["status"], ("queued", "retrying"))

        with open(row["path"], "rb") as f:
            stored = f.read().decode()
        self.assertEqual(os.stat(row["path"]).st_size, row["size"])
        header, _, body = stored.partition("\r\n\r\n")
        lines = unfold(header).split("\r\n")
        self.assertRegex(lines[0], r"^Received: from printerlobby \(\[127\.0\.0\.1\]\) by relay\.test \(Postwerft\) "
                                   r"with ESMTPA; \w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d [+-]\d{4}$")
        self.assertEqual(lines[1], "Mime-Version: 1.0")
        self.assertRegex(lines[2], r"^Message-Id: <[0-9a-z]+\.[0-9a-z]+@relay\.test>$")
        self.assertRegex(lines[3], r"^Date: ")
        self.assertEqual(lines[4], "Reply-To: Hans Muster <hans@privat.example>")
        self.assertEqual(lines[5], "From: Hans Muster <scan@firma.example>")
        # The original fields keep their bytes, folding included.
        self.assertTrue(header.endswith("To: empfaenger@kunde.example\r\nSubject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\r\n"
                                        "X-Folded: eins\r\n  zwei"), header)
        self.assertNotIn("Bcc:", header)
        self.assertNotIn("Sender:", header)
        self.assertEqual(body, "Hallo\r\n.Punkt am Zeilenanfang\r\n")
        self.assertIn("meldung=\"Mail angenommen\" queueId=", self.svc.log_text())

    def test_swaks_with_login(self):
        r = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(self.svc.port), "--from",
                            "z@fremd.example", "--to", "k@kunde.example", "--auth", "LOGIN", "--auth-user", "scanner",
                            "--auth-password", "Geheim-123", "--header", "Subject: swaks", "--body", "von swaks",
                            "--silent", "2"], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.svc.query("SELECT subject FROM queue ORDER BY id DESC LIMIT 1")[0]["subject"], "swaks")

    def test_auth_login_challenges_and_letter_case_of_the_user_name(self):
        d = self.dialog()
        self.assertEqual(d.text("AUTH LOGIN"), "334 VXNlcm5hbWU6")
        self.assertEqual(d.text(b64("SCANNER")), "334 UGFzc3dvcmQ6")
        self.assertEqual(d.text(b64("Geheim-123")), "235 2.7.0 Authentication succeeded")
        d2 = self.dialog()
        self.assertEqual(d2.text(f"AUTH LOGIN {b64('scanner')}"), "334 UGFzc3dvcmQ6")
        self.assertEqual(d2.text("*"), "501 5.0.0 Anmeldung abgebrochen")
        self.assertEqual(d2.text(f"AUTH PLAIN {plain('scanner', 'Geheim-123', identity='scanner')}"),
                         "235 2.7.0 Authentication succeeded")

    def test_policy_refusals_of_the_transaction(self):
        d = self.dialog()
        self.login(d)
        cases = [
            ("MAIL FROM:<kollege@firma.example>", "550 5.7.1 Absender nicht erlaubt",
             'Absender "kollege@firma.example" ist für Gerät "Scanner Flur" nicht erlaubt: Adressen aus '
             'firma.example müssen scan@firma.example sein'),
            ("MAIL FROM:<scan@firma.example> SIZE=60000000", "552 5.3.4 Nachricht zu groß",
             "Nachricht zu groß: 57.2 MB (erlaubt: 50.0 MB)"),
        ]
        for command, reply, reason in cases:
            with self.subTest(command=command):
                self.assertEqual(d.text(command), reply)
                self.assertEqual(self.last_log()["error"], reason)
                self.assertEqual(self.last_log()["status"], "rejected")
        self.assertEqual(d.text("RCPT TO:<a@b.example>"), "503 5.5.1 Bitte zuerst MAIL FROM")
        self.assertEqual(d.text("MAIL FROM:<scan@firma.example>"), "250 2.1.0 Absender OK")
        self.assertEqual(d.text("RCPT TO:<ohne-at>"), "501 5.1.3 Ungültige Empfängeradresse")

    def test_header_refusals(self):
        d = self.dialog()
        self.login(d)
        received = "\n".join(f"Received: from hop{i} by x; Thu, 05 Mar 2026 14:07:09 +0100" for i in range(26))
        cases = [
            (received + "\nSubject: Schleife\n\nx", (554, ["5.4.6 Mail-Schleife erkannt"]),
             "Mail-Schleife erkannt: 26 Received-Kopfzeilen (Upstream zeigt evtl. auf Postwerft selbst)"),
            ("From: kollege@firma.example\nSubject: s\n\nx", (550, ["5.7.1 Absender (From) nicht erlaubt"]),
             'Absender "kollege@firma.example" ist für Gerät "Scanner Flur" nicht erlaubt: Adressen aus '
             'firma.example müssen scan@firma.example sein'),
            ("Kaputte Zeile ohne Doppelpunkt\n\nx", (554, ["5.6.0 Nachricht nicht lesbar"]),
             None),
        ]
        for body, reply, reason in cases:
            with self.subTest(reason=reason):
                self.assertEqual(self.send(d, body), reply)
                log = self.last_log()
                self.assertEqual(log["status"], "rejected")
                if reason:
                    self.assertEqual(log["error"], reason)
                else:
                    self.assertTrue(log["error"].startswith("Kopfzeilen der Nachricht nicht lesbar: "), log["error"])
        # 25 trace fields still pass.
        ok = "\n".join(received.split("\n")[:25]) + "\nSubject: knapp\n\nx"
        self.assertEqual(self.send(d, ok)[0], 250)


class LoginFailures(IntakeCase):
    @classmethod
    def prepare(cls, svc):
        # A higher ban threshold so the failures of this class ban nobody.
        svc.configure(hostname="relay.test", banMaxFailures=100)
        cls.scanner = svc.create_device(**SCANNER)
        svc.create_device(name="Alt", username="alt", password="Alt-Passwort-1", allowedSender="alt@firma.example",
                          enabled=False)

    def test_failed_logins_are_refused_logged_and_counted(self):
        cases = [
            (plain("niemand", "x"), "unbekannter Benutzer", "niemand"),
            (plain("scanner", "falsch"), "falsches Passwort", "scanner"),
            (plain("SCANNER", "geheim-123"), "falsches Passwort", "SCANNER"),
            (plain("alt", "Alt-Passwort-1"), "Gerät ist deaktiviert", "alt"),
            (plain("scanner", "Geheim-123", identity="chef"), "Identität und Benutzername unterscheiden sich",
             "scanner"),
        ]
        for response, reason, user in cases:
            with self.subTest(reason=reason, user=user):
                d = self.dialog()
                self.assertEqual(d.text(f"AUTH PLAIN {response}"), "535 5.7.8 Authentication failed")
                log = self.last_log()
                self.assertEqual(log["error"], f'Anmeldung fehlgeschlagen für Benutzer "{user}": {reason}')
                self.assertEqual(log["status"], "rejected")
        unknown = self.svc.query("SELECT * FROM unknown_senders WHERE ip='127.0.0.1'")[0]
        self.assertEqual((unknown["username"], unknown["reason"], unknown["helo"]),
                         ("niemand", "Anmeldung mit unbekanntem Benutzer", "geraet.local"))
        d = self.dialog()
        self.assertEqual(d.text("AUTH CRAM-MD5"), "504 5.7.4 Unsupported authentication mechanism")

    def test_device_checks_at_mail(self):
        ext = self.svc.create_device(name="Extern", username="extern", password="Extern-Pw-1",
                                     allowedSender="extern@firma.example", allowedNets=["10.0.0.0/8", "192.168.5.7"])
        d = self.dialog()
        self.login(d, "extern", "Extern-Pw-1")
        self.assertEqual(d.text("MAIL FROM:<extern@firma.example>"), "550 5.7.1 IP-Adresse für dieses Gerät nicht erlaubt")
        self.assertEqual(self.last_log()["error"],
                         'IP 127.0.0.1 ist für Gerät "Extern" nicht erlaubt (erlaubt: 10.0.0.0/8, 192.168.5.7)')
        weg = self.svc.create_device(name="Bald weg", username="baldweg", password="Weg-Pw-1",
                                     allowedSender="weg@firma.example")
        d = self.dialog()
        self.login(d, "baldweg", "Weg-Pw-1")
        self.svc.update_device(id=weg["id"], enabled=False)
        self.assertEqual(d.text("MAIL FROM:<weg@firma.example>"), "535 5.7.8 Gerät nicht mehr gültig")
        log = self.last_log()
        self.assertEqual((log["error"], log["device_name"]), ("Gerät wurde gelöscht oder deaktiviert", "Bald weg"))

    def test_learn_mode_takes_the_first_password_from_an_allowed_address(self):
        until = "2099-01-01T00:00:00Z"
        self.svc.create_device(name="Lernend", username="lernend", password="Alt-Pw-1", allowedSender="l@firma.example",
                               allowedNets=["127.0.0.1"], learnPasswordUntil=until)
        d = self.dialog()
        self.login(d, "lernend", "Vom-Geraet-7")
        self.assertEqual(self.svc.query("SELECT learn_until FROM devices WHERE username='lernend'")[0]["learn_until"],
                         None)
        d = self.dialog()
        self.assertEqual(d.text(f"AUTH PLAIN {plain('lernend', 'Noch-Ein-Pw')}"), "535 5.7.8 Authentication failed")
        d = self.dialog()
        self.login(d, "lernend", "Vom-Geraet-7")
        self.assertIn("Passwort vom Gerät übernommen", self.svc.log_text())

    def test_unauthenticated_client_without_device(self):
        d = self.dialog()
        self.assertEqual(d.text("MAIL FROM:<wer@irgendwo.example>"), "530 5.7.0 Anmeldung erforderlich")
        self.assertEqual(self.last_log()["error"],
                         "Keine Anmeldung und IP 127.0.0.1 ist für kein Gerät ohne Anmeldung freigegeben")
        unknown = self.svc.query("SELECT * FROM unknown_senders WHERE ip='127.0.0.1'")[0]
        self.assertEqual(unknown["mail_from"], "wer@irgendwo.example")

    def test_tls_port_refuses_mail_before_starttls(self):
        d = self.dialog(port=self.svc.tls_port)
        self.assertEqual(d.text("MAIL FROM:<scan@firma.example>"), "530 5.7.0 Bitte zuerst STARTTLS verwenden")
        self.assertEqual(self.last_log()["error"], "STARTTLS ist auf diesem Port Pflicht")


class DevicesWithoutLogin(IntakeCase):
    @classmethod
    def prepare(cls, svc):
        svc.configure(hostname="relay.test")
        svc.create_device(name="Zebra-Drucker", username="zebra", allowedNets=["127.0.0.0/8"], allowNoAuth=True,
                          allowedSender="zebra@firma.example", senderMode="rewrite")
        svc.create_device(name="anlage Keller", username="anlage", allowedNets=["127.0.0.1"], allowNoAuth=True,
                          allowedSender="anlage@firma.example", senderMode="keep", maxMessageBytes=1048576,
                          rateLimitPerMin=4)

    def test_first_device_by_name_keeps_the_sender_and_has_a_size_limit(self):
        # "anlage Keller" sorts before "Zebra-Drucker" without regard to case.
        d = self.dialog()
        body = "Subject: genau\n\n" + "x" * (1048576 - len("Subject: genau\r\n\r\n") - 2)
        self.assertEqual(self.send(d, body, mail_from="Ich@Anlage.Example")[0], 250)
        row = self.svc.query("SELECT * FROM queue ORDER BY id DESC LIMIT 1")[0]
        self.assertEqual((row["device_name"], row["mail_from"]), ("anlage Keller", "ich@anlage.example"))
        with open(row["path"], "rb") as f:
            head = f.read(4096).decode()
        self.assertNotIn("\r\nFrom:", head)  # mode "keep": no From added or changed
        self.assertRegex(unfold(head), r"with ESMTP; ")
        # One byte more than the limit.
        self.assertEqual(self.send(d, body + "y", mail_from="ich@anlage.example"),
                         (552, ["5.3.4 Nachricht zu groß"]))
        self.assertEqual(self.last_log()["error"], "Nachricht zu groß: mehr als 1.0 MB (erlaubt: 1.0 MB)")
        self.assertEqual(d.text("MAIL FROM:<ich@anlage.example> SIZE=2000000"), "552 5.3.4 Nachricht zu groß")
        self.assertEqual(self.last_log()["error"], "Nachricht zu groß: 1.9 MB (erlaubt: 1.0 MB)")

    def test_rate_limit(self):
        d = self.dialog()
        replies = []
        for _ in range(8):
            replies.append(d.text("MAIL FROM:<a@anlage.example>"))
            d.text("RSET")
        # Whatever the other test used up of this minute, the limit of 4 holds.
        refused = [r for r in replies if r.startswith("451")]
        self.assertTrue(refused)
        self.assertEqual(refused[0], "451 4.7.1 Zu viele Nachrichten, bitte später erneut versuchen")
        self.assertEqual(self.last_log()["error"], "Rate-Limit von 4 Mails pro Minute überschritten")
        self.assertTrue(all(r.startswith("250") for r in replies[:replies.index(refused[0])]))


class Bans(IntakeCase):
    def test_fifth_failure_bans_and_the_next_connection_gets_one_line(self):
        for i in range(5):
            d = self.dialog()
            self.assertEqual(d.text(f"AUTH PLAIN {plain('scanner', 'falsch')}"), "535 5.7.8 Authentication failed")
            d.close()
        reason = self.last_log()["error"]
        m = re.fullmatch(r'Anmeldung fehlgeschlagen für Benutzer "scanner": falsches Passwort; IP gesperrt bis '
                         r'(\d\d:\d\d)', reason)
        self.assertIsNotNone(m, reason)
        d = SmtpDialog(self.svc.port)
        self.assertEqual(d._line(), f"421 4.7.0 Postwerft: IP gesperrt nach zu vielen Fehlversuchen bis {m.group(1)}")
        self.assertTrue(d.closed())
        self.assertIn("IP wegen zu vieler Fehlversuche gesperrt", self.svc.log_text())


class TLS(IntakeCase):
    def test_smtplib_starttls_login_and_send(self):
        with smtplib.SMTP("127.0.0.1", self.svc.tls_port, timeout=30) as s:
            s.starttls(context=ssl._create_unverified_context())
            s.login("scanner", "Geheim-123")
            s.sendmail("scan@firma.example", ["a@kunde.example"], b"Subject: tls\r\n\r\nx\r\n")
        row = self.svc.query("SELECT * FROM queue ORDER BY id DESC LIMIT 1")[0]
        with open(row["path"], "rb") as f:
            self.assertRegex(unfold(f.read().decode()), r"with ESMTPSA; ")
        with smtplib.SMTP("127.0.0.1", self.svc.port, timeout=30) as s:
            s.login("scanner", "Geheim-123")  # AUTH LOGIN without TLS where the port allows it
            s.sendmail("scan@firma.example", ["a@kunde.example"], b"Subject: plain\r\n\r\nx\r\n")

    def test_openssl_s_client_starttls(self):
        r = subprocess.run(["openssl", "s_client", "-starttls", "smtp", "-connect", f"127.0.0.1:{self.svc.port}",
                            "-brief"], input="QUIT\r\n", capture_output=True, text=True, timeout=60)
        self.assertIn("Protocol version: TLSv1.3", r.stderr + r.stdout)


class LegacyTLS(IntakeCase):
    """TLS 1.0 with only the 3DES suite: accepted with legacyTls, refused without."""

    def handshake(self, port):
        r = subprocess.run(["gnutls-cli", "--insecure", "--starttls-proto=smtp", "--port", str(port),
                            "--priority", "NONE:+VERS-TLS1.0:+RSA:+3DES-CBC:+SHA1:+COMP-NULL:+SIGN-ALL:+CTYPE-X509",
                            "127.0.0.1"], input="", capture_output=True, text=True, timeout=60)
        return r.returncode == 0 and "Handshake was completed" in r.stdout

    def test_profiles(self):
        self.assertTrue(self.handshake(self.svc.port))
        env = ServiceEnv()
        try:
            env.configure(legacyTls=False)
            env.start()
            self.assertFalse(self.handshake(env.port))
        finally:
            env.close()
