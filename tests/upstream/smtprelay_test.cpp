/*
 * Tests the SMTP relay sender in two parts. The first part calls its classification helpers
 * directly: classify, netErr, tlsErr, shortErr, addr and heloName turn low-level failures into
 * upstream::Error values with Temporary, Status, Code and a text. The second part runs real Python
 * SMTP peers as child processes through PythonPeer, sends through them, and reads back the JSON
 * record of each session. The Relay fixture gives every peer the same record, certificate and key
 * paths inside a temp dir. Each case therefore deletes the record file before starting its peer,
 * so Records sees only that session.
 */
#include "upstream/smtprelay/smtprelay.h"
#include "support/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/text.h"
#include "peer.h"
#include "smtp/base64.h"
#include "smtp/reply.h"
#include "support/tempdir.h"
#include "upstream/smtprelay/tls_client.h"
#include "upstream_fixture.h"

namespace pw::upstream::smtprelay {

using testing::ScopedEnv;
namespace {

using namespace std::chrono_literals;
using pw::testing::PythonPeer;
using pw::testing::Records;
using pw::testing::TempDir;

// Every test config uses the greeting name "relay.test", which the peer records are checked
// against, and a 5 s timeout.
Config Cfg(const std::string& host, int port, const std::string& mode) {
  Config c;
  c.Host = host;
  c.Port = port;
  c.TLS = mode;
  c.HeloName = "relay.test";
  c.Timeout = 5s;
  return c;
}

// Peers store session bytes base64-encoded. A field that is not a string, such as a missing DATA,
// yields an empty string.
std::string Decoded(const nlohmann::json& b64) {
  return b64.is_string() ? *smtp::Base64Decode(b64.get<std::string>()) : "";
}

// --- classification rules ---------------------------------------------------------

TEST(RelayClassify, SMTPReplies) {
  // A reply code, its enhanced code and raw text, the stage it arrived at, and the expected
  // temporary flag, user text and "code enh" string.
  struct Case {
    int code;
    smtp::EnhancedCode enh;
    std::string text;
    std::string stage;
    bool temporary;
    std::string message;
    std::string codeText;
  };
  // Specific 5xx pairs map to explanatory texts, for example 535/534 to a login refusal and 554
  // 5.7.1 to relaying. Other replies use the generic form "… bei STAGE mit CODE: text".
  // Surrounding spaces are trimmed, an empty enhanced code renders as 0.0.0, and a newline in the
  // text is kept.
  const Case cases[] = {
      {535,
       {5, 7, 8},
       " Authentication failed ",
       "Anmeldung",
       false,
       "Der SMTP-Server lehnt die Anmeldung ab (Benutzername/Passwort prüfen): Authentication failed",
       "535 5.7.8"},
      {534,
       {5, 7, 9},
       "Weak mechanism",
       "Anmeldung",
       false,
       "Der SMTP-Server lehnt die Anmeldung ab (Benutzername/Passwort prüfen): Weak mechanism",
       "534 5.7.9"},
      {530,
       {5, 7, 0},
       "Must issue a STARTTLS command first",
       "MAIL FROM",
       false,
       "Der SMTP-Server verlangt eine Anmeldung bzw. TLS: Must issue a STARTTLS command first",
       "530 5.7.0"},
      {552,
       {5, 3, 4},
       "Message size exceeds limit",
       "Nachricht",
       false,
       "Die Nachricht ist für den SMTP-Server zu groß: Message size exceeds limit",
       "552 5.3.4"},
      {554,
       {5, 7, 1},
       "Relay access DENIED",
       "Empfänger b@x.de",
       false,
       "Der SMTP-Server erlaubt kein Relaying für diesen Absender/Empfänger: Relay access DENIED",
       "554 5.7.1"},
      {554,
       {},
       "Transaction failed",
       "Nachricht",
       false,
       "SMTP-Server antwortet bei Nachricht mit 554: Transaction failed",
       "554 0.0.0"},
      {550,
       {5, 1, 1},
       "User unknown",
       "Empfänger b@x.de",
       false,
       "SMTP-Server antwortet bei Empfänger b@x.de mit 550: User unknown",
       "550 5.1.1"},
      {450,
       {4, 2, 0},
       "Mailbox busy",
       "Empfänger b@x.de",
       true,
       "SMTP-Server antwortet bei Empfänger b@x.de mit 450: Mailbox busy",
       "450 4.2.0"},
      {421,
       {},
       "Service not available\nclosing channel",
       "Begrüßung",
       true,
       "SMTP-Server antwortet bei Begrüßung mit 421: Service not available\nclosing channel",
       "421 0.0.0"},
      // 4xx is temporary whatever the text says.
      {451,
       {4, 7, 1},
       "relay temporarily refused",
       "DATA",
       true,
       "SMTP-Server antwortet bei DATA mit 451: relay temporarily refused",
       "451 4.7.1"},
  };
  Sender s(Cfg("mx.example", 25, "none"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The reply is wrapped under "MAIL", so classify has to find the reply inside a wrapped error,
    // and the wrapper text never reaches the message.
    pw::Error reply = pw::Error::Wrap("MAIL", smtp::ReplyError(c.code, c.enh, c.text));
    upstream::Error e = s.classify(reply, c.stage);
    EXPECT_EQ(e.Temporary, c.temporary);
    EXPECT_EQ(e.Status, c.code);
    EXPECT_EQ(e.Code, c.codeText);
    EXPECT_EQ(e.Text(), c.message);
    ASSERT_TRUE(e.Err);
    // The classified error still carries the original reply error, so callers can inspect the
    // reply.
    EXPECT_NE(smtp::AsReply(*e.Err), nullptr);
  }
}

TEST(RelayClassify, OtherFailures) {
  Sender s(Cfg("mx.example", 25, "none"));
  // A cancellation wrapped in network context counts as a broken connection and is temporary. The
  // shortened text is the cancel error's own text, and Is still finds ErrCanceled through the
  // wrapping.
  upstream::Error net = s.classify(pw::Error::Wrap("read 10.1.1.1:25", pw::Error(ErrCanceled)), "DATA");
  EXPECT_TRUE(net.Temporary);
  EXPECT_EQ(net.Text(), "Verbindung zum SMTP-Server bei DATA unterbrochen: abgebrochen");
  EXPECT_TRUE(net.Err->Is(ErrCanceled));

  // An already classified error passes unchanged.
  upstream::Error kept = s.classify(pw::Error::Wrap("x", Permanent("schon eingeordnet")), "EHLO");
  // The "x" wrapper does not appear in Text: only the already classified message and its
  // permanence remain.
  EXPECT_FALSE(kept.Temporary);
  EXPECT_EQ(kept.Text(), "schon eingeordnet");

  // The {} placeholder is filled with addr(), and the cause is shortened to the part after ": ",
  // here "connection refused".
  upstream::Error refused =
      s.netErr("Verbindung zu {} nicht möglich", pw::Error("dial tcp mx.example:25: connection refused"));
  EXPECT_TRUE(refused.Temporary);
  EXPECT_EQ(refused.Text(), "Verbindung zu mx.example:25 nicht möglich: connection refused");

  const std::string hint = " (Zertifikat nicht vertrauenswürdig? Ggf. „Zertifikat nicht prüfen“ aktivieren.)";
  // The CertificateError detail makes the failure permanent and appends the hint. The text keeps
  // only what follows the last shown ": ".
  upstream::Error cert = s.tlsErr(pw::Error("Zertifikatsprüfung fehlgeschlagen: self-signed certificate")
                                      .WithDetail(std::make_shared<CertificateError>()));
  EXPECT_FALSE(cert.Temporary);
  EXPECT_EQ(cert.Text(), "TLS-Verbindung zu mx.example:25 fehlgeschlagen: self-signed certificate" + hint);
  // Without a detail, a certificate mentioned in the text also makes the failure permanent.
  upstream::Error byText = s.tlsErr(pw::Error("tls: bad certificate"));
  EXPECT_FALSE(byText.Temporary);
  // A peer closing the connection during the handshake is temporary, and no hint is added.
  upstream::Error eof = s.tlsErr(pw::Error("TLS-Handshake: Verbindung von der Gegenseite beendet"));
  EXPECT_TRUE(eof.Temporary);
  EXPECT_EQ(eof.Text(), "TLS-Verbindung zu mx.example:25 fehlgeschlagen: Verbindung von der Gegenseite beendet");
}

TEST(RelayClassify, ShortErr) {
  struct Case {
    std::string in, want;
  };
  // The part after ": " is kept only when ": " plus that part is at most 99 characters. 2 + 97 =
  // 99 is cut; 2 + 98 = 100 leaves the input whole. A separator at position 0, or no separator at
  // all, also leaves the input unchanged.
  const Case cases[] = {
      {"read 10.0.0.1:25: connection reset by peer", "connection reset by peer"},
      {"kein Trenner", "kein Trenner"},
      {": am Anfang", ": am Anfang"},
      {"a: " + std::string(97, 'x'), std::string(97, 'x')},  // 99 characters from ": "
      {"a: " + std::string(98, 'x'), "a: " + std::string(98, 'x')},
      {"a: " + std::string(48, 'x') + std::string(25, 'a') + "ää", std::string(48, 'x') + std::string(25, 'a') + "ää"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortErr(pw::Error(c.in)), c.want) << c.in;
}

TEST(RelayClassify, AddressesAndGreetingName) {
  // An IPv6 literal is put in brackets so the port separator stays unambiguous.
  EXPECT_EQ(Sender(Cfg("mail.example", 587, "none")).addr(), "mail.example:587");
  EXPECT_EQ(Sender(Cfg("2001:db8::1", 25, "none")).addr(), "[2001:db8::1]:25");
  EXPECT_EQ(Sender(Cfg("h", 25, "none")).heloName(), "relay.test");
  Config noName = Cfg("h", 25, "none");
  noName.HeloName.clear();
  // With no configured name the sender still sends some non-empty greeting name.
  EXPECT_FALSE(Sender(noName).heloName().empty());
  EXPECT_EQ(Sender(noName).Name(), "smtp");
}

// --- against real peers -----------------------------------------------------------

class Relay : public ::testing::Test {
 protected:
  // Both helpers add the shared record, certificate and key paths, so every peer writes to
  // tmp_/record.jsonl.
  std::unique_ptr<PythonPeer> Fake(std::vector<std::string> args) {
    args.insert(args.end(), {"--record", record(), "--cert", cert(), "--key", tmp_ / "key.pem"});
    return std::make_unique<PythonPeer>("fake_smtp.py", args);
  }
  std::unique_ptr<PythonPeer> Aio(std::vector<std::string> args) {
    args.insert(args.end(), {"--record", record(), "--cert", cert(), "--key", tmp_ / "key.pem"});
    return std::make_unique<PythonPeer>("aiosmtpd_peer.py", args);
  }
  std::string record() const { return tmp_ / "record.jsonl"; }
  std::string cert() const { return tmp_ / "cert.pem"; }

  TempDir tmp_;
};

// The body covers dot-leading lines, a lone ".", "..", ". ", an encoded subject, UTF-8 text and a
// 998-character line, the longest line RFC 5321 allows before CRLF.
const std::string kBody =
    "From: Scanner <scan@firma.de>\r\nTo: a@x.de\r\nSubject: =?utf-8?q?Pr=C3=BCfung?=\r\n\r\n"
    ".Zeile mit Punkt\r\n.\r\n..\r\n. \r\nÄrger mit Umlauten\r\n" +
    std::string(998, 'y') + "\r\nEnde.\r\n";

TEST_F(Relay, DeliversByteExactToBothPeers) {
  for (const std::string script : {"fake_smtp.py", "aiosmtpd_peer.py"}) {
    SCOPED_TRACE(script);
    std::remove(record().c_str());
    // A fresh peer is started for each script, and the record file was removed just before.
    auto peer = script == "fake_smtp.py" ? Fake({}) : Aio({});
    Sender s(Cfg("127.0.0.1", peer->port(), "none"));
    auto r = s.Send(Context(), testing::MemoryMessage(7, "scan@firma.de", {"a@x.de", "b@y.de"}, kBody));
    ASSERT_TRUE(r) << r.error().Message();
    auto recs = Records(record());
    ASSERT_EQ(recs.size(), 1u);
    const auto& rec = recs[0];
    EXPECT_EQ(Decoded(rec["data"]), kBody);
    if (script == "fake_smtp.py") {
      EXPECT_EQ(r->RequestID, "Ok: queued as FAKE0001");
      EXPECT_EQ(rec["ehlo"], nlohmann::json::array({"relay.test"}));
      // SIZE is the body length before dot-stuffing, and BODY=8BITMIME is announced along with it.
      EXPECT_EQ(rec["mail"], "MAIL FROM:<scan@firma.de> SIZE=" + std::to_string(kBody.size()) + " BODY=8BITMIME");
      EXPECT_EQ(rec["rcpt"], nlohmann::json::array({"RCPT TO:<a@x.de>", "RCPT TO:<b@y.de>"}));
      // Lines that start with a dot went out with one more (RFC 5321 §4.5.2).
      EXPECT_NE(Decoded(rec["raw"]).find("\r\n..Zeile mit Punkt\r\n..\r\n...\r\n.. \r\n"), std::string::npos);
      EXPECT_EQ(rec["quit"], true);
      EXPECT_EQ(rec["tls"], false);
    } else {
      // The RequestID is the text of the server's final reply after DATA.
      EXPECT_EQ(r->RequestID, "Ok: angenommen als AIO1");
      EXPECT_EQ(rec["from"], "scan@firma.de");
      EXPECT_EQ(rec["to"], nlohmann::json::array({"a@x.de", "b@y.de"}));
    }
  }
}

TEST_F(Relay, EncryptionModes) {
  struct Case {
    std::string name;
    std::string script;
    std::vector<std::string> server;
    std::string mode;
    bool skipVerify;
    bool trustCert;  // POSTWERFT_CA_FILE names the server's certificate
    std::string host;
    bool ok;
    bool tls;                 // the message went over TLS
    std::string errContains;  // on failure
    bool temporary;
  };
  const std::string hint = "(Zertifikat nicht vertrauenswürdig? Ggf. „Zertifikat nicht prüfen“ aktivieren.)";
  // "auto" uses STARTTLS when it is offered, accepts any certificate, and stays plain otherwise.
  // "starttls" and "tls" verify the certificate unless SkipVerify is set. An empty mode behaves
  // like "starttls". A missing STARTTLS is permanent, while implicit TLS against a plain server
  // fails temporarily.
  const Case cases[] = {
      {"auto without STARTTLS stays plain",
       "fake_smtp.py",
       {"--tls", "none"},
       "auto",
       false,
       false,
       "127.0.0.1",
       true,
       false,
       "",
       false},
      {"auto takes any certificate",
       "fake_smtp.py",
       {"--tls", "starttls"},
       "auto",
       false,
       false,
       "127.0.0.1",
       true,
       true,
       "",
       false},
      {"starttls refuses an untrusted certificate",
       "fake_smtp.py",
       {"--tls", "starttls"},
       "starttls",
       false,
       false,
       "127.0.0.1",
       false,
       false,
       hint,
       false},
      {"starttls with SkipVerify",
       "fake_smtp.py",
       {"--tls", "starttls"},
       "starttls",
       true,
       false,
       "127.0.0.1",
       true,
       true,
       "",
       false},
      {"starttls trusts the extra CA file (by name)",
       "fake_smtp.py",
       {"--tls", "starttls"},
       "starttls",
       false,
       true,
       "localhost",
       true,
       true,
       "",
       false},
      {"starttls not offered",
       "fake_smtp.py",
       {"--tls", "starttls", "--hide-starttls"},
       "starttls",
       true,
       false,
       "127.0.0.1",
       false,
       false,
       "unterstützt kein STARTTLS. Verschlüsselung auf „TLS (SMTPS)“ oder „keine“ stellen.",
       false},
      {"empty mode means starttls",
       "fake_smtp.py",
       {"--tls", "none"},
       "",
       false,
       false,
       "127.0.0.1",
       false,
       false,
       "unterstützt kein STARTTLS",
       false},
      {"implicit TLS", "fake_smtp.py", {"--tls", "implicit"}, "tls", true, false, "127.0.0.1", true, true, "", false},
      {"implicit TLS refuses an untrusted certificate",
       "fake_smtp.py",
       {"--tls", "implicit"},
       "tls",
       false,
       false,
       "127.0.0.1",
       false,
       false,
       hint,
       false},
      {"implicit TLS against a plain server",
       "fake_smtp.py",
       {"--tls", "none"},
       "tls",
       true,
       false,
       "127.0.0.1",
       false,
       false,
       "TLS-Verbindung zu 127.0.0.1:",
       true},
      {"aiosmtpd STARTTLS with trusted address",
       "aiosmtpd_peer.py",
       {"--tls", "starttls"},
       "starttls",
       false,
       true,
       "127.0.0.1",
       true,
       true,
       "",
       false},
      {"aiosmtpd implicit TLS",
       "aiosmtpd_peer.py",
       {"--tls", "implicit"},
       "tls",
       false,
       true,
       "127.0.0.1",
       true,
       true,
       "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(record().c_str());
    auto peer = c.script == "fake_smtp.py" ? Fake(c.server) : Aio(c.server);
    // The optional ScopedEnv sets the CA file only for this case and is destroyed at the end of
    // the iteration.
    std::optional<ScopedEnv> ca;
    if (c.trustCert) ca.emplace("POSTWERFT_CA_FILE", cert());
    Config cfg = Cfg(c.host, peer->port(), c.mode);
    cfg.SkipVerify = c.skipVerify;
    // Only the fake peer gets credentials, so only its records are checked for auth.
    const bool login = c.script == "fake_smtp.py";  // the fake takes any login
    if (login) {
      cfg.Username = "u";
      cfg.Password = "p";
    }
    Sender s(cfg);
    auto r = s.Send(Context(), testing::MemoryMessage(1, "a@b.de", {"c@d.de"}, "Subject: x\r\n\r\nHallo\r\n"));
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().Message();
      auto recs = Records(record());
      ASSERT_EQ(recs.size(), 1u);
      EXPECT_EQ(recs[0]["tls"], c.tls);
      EXPECT_EQ(Decoded(recs[0]["data"]), "Subject: x\r\n\r\nHallo\r\n");
      if (login) {
        EXPECT_EQ(recs[0]["auth"]["mech"], "PLAIN");  // on a plain connection too
      }
    } else {
      ASSERT_FALSE(r);
      upstream::Error e = Classify(r.error());
      EXPECT_EQ(e.Temporary, c.temporary);
      // Every failing case has a non-empty expected fragment, so this search is a real check.
      EXPECT_NE(e.Text().find(c.errContains), std::string::npos) << e.Text();
    }
  }
}

TEST_F(Relay, Login) {
  struct Case {
    std::string offered;
    std::string password;
    bool ok;
    std::string mech;
    std::string errText;
  };
  // With both mechanisms offered, PLAIN is chosen. When only CRAM-MD5 or nothing is offered, the
  // sender fails permanently without trying to log in. A wrong password still reaches the peer
  // with PLAIN and is refused.
  const Case cases[] = {
      {"LOGIN PLAIN", "geheim", true, "PLAIN", ""},
      {"LOGIN", "geheim", true, "LOGIN", ""},
      {"CRAM-MD5", "geheim", false, "",
       "Der SMTP-Server 127.0.0.1:PORT bietet keine Anmeldung (AUTH PLAIN/LOGIN) an – Benutzername leer lassen oder "
       "TLS aktivieren."},
      {"", "geheim", false, "",
       "Der SMTP-Server 127.0.0.1:PORT bietet keine Anmeldung (AUTH PLAIN/LOGIN) an – Benutzername leer lassen oder "
       "TLS aktivieren."},
      {"PLAIN", "falsch", false, "PLAIN",
       "Der SMTP-Server lehnt die Anmeldung ab (Benutzername/Passwort prüfen): Anmeldung fehlgeschlagen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered + "/" + c.password);
    std::remove(record().c_str());
    // The peer accepts only this user and the password "geheim", and offers the mechanisms listed
    // in the case.
    auto peer = Fake({"--auth", c.offered, "--user", "drucker@firma.de", "--password", "geheim"});
    Config cfg = Cfg("127.0.0.1", peer->port(), "none");
    cfg.Username = "drucker@firma.de";
    cfg.Password = c.password;
    auto r = Sender(cfg).Send(Context(), testing::MemoryMessage(1, "a@b.de", {"c@d.de"}, "x\r\n"));
    auto recs = Records(record());
    ASSERT_EQ(recs.size(), 1u);
    if (!c.mech.empty()) {
      EXPECT_EQ(recs[0]["auth"]["mech"], c.mech);
      EXPECT_EQ(recs[0]["auth"]["user"], "drucker@firma.de");
      EXPECT_EQ(recs[0]["auth"]["password"], c.password);
    }
    if (c.ok) {
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    upstream::Error e = Classify(r.error());
    EXPECT_FALSE(e.Temporary);
    std::string want = c.errText;
    // The expected text contains the peer's address, whose port is known only at run time, so PORT
    // is replaced with it.
    if (auto at = want.find("PORT"); at != std::string::npos) want.replace(at, 4, std::to_string(peer->port()));
    EXPECT_EQ(e.Text(), want);
    EXPECT_TRUE(recs[0]["mail"].is_null());  // nothing sent without a login
  }
}

TEST_F(Relay, ServerRefusalsAndBrokenConnections) {
  struct Case {
    std::vector<std::string> server;
    std::string mode;
    bool temporary;
    std::string text;  // exact, or a prefix when it ends in "…"
    std::string code;
  };
  const Case cases[] = {
      {{"--reply", "greeting=421 4.3.2 Wartung"},
       "none",
       true,
       "SMTP-Server antwortet bei Begrüßung mit 421: Wartung",
       "421 4.3.2"},
      {{"--reply", "ehlo=550 Nein"}, "none", false, "SMTP-Server antwortet bei EHLO mit 550: Nein", "550 0.0.0"},
      {{"--tls", "starttls", "--reply", "starttls=454 4.7.0 TLS nicht verfügbar"},
       "starttls",
       true,
       "SMTP-Server antwortet bei STARTTLS mit 454: TLS nicht verfügbar",
       "454 4.7.0"},
      {{"--reply", "mail=451 4.3.0 Später"},
       "none",
       true,
       "SMTP-Server antwortet bei MAIL FROM mit 451: Später",
       "451 4.3.0"},
      {{"--reply", "rcpt:b@y.de=550 5.1.1 Unbekannt"},
       "none",
       false,
       "SMTP-Server antwortet bei Empfänger b@y.de mit 550: Unbekannt",
       "550 5.1.1"},
      {{"--reply", "rcpt=450 4.2.0 Postfach belegt"},
       "none",
       true,
       "SMTP-Server antwortet bei Empfänger a@x.de mit 450: Postfach belegt",
       "450 4.2.0"},
      {{"--reply", "data=554 5.7.1 Relaying denied"},
       "none",
       false,
       "Der SMTP-Server erlaubt kein Relaying für diesen Absender/Empfänger: Relaying denied",
       "554 5.7.1"},
      {{"--reply", "end=552 5.3.4 Zu groß"},
       "none",
       false,
       "Die Nachricht ist für den SMTP-Server zu groß: Zu groß",
       "552 5.3.4"},
      {{"--reply", "end=451 4.3.0 Später|451 4.3.0 bitte"},
       "none",
       true,
       "SMTP-Server antwortet bei Nachricht mit 451: Später\nbitte",
       "451 4.3.0"},
      {{"--drop", "rcpt"}, "none", true, "Verbindung zum SMTP-Server bei Empfänger a@x.de unterbrochen: …", ""},
      {{"--drop", "greeting"}, "none", true, "Verbindung zum SMTP-Server bei Begrüßung unterbrochen: …", ""},
      {{"--stall", "mail"},
       "none",
       true,
       "Verbindung zum SMTP-Server bei MAIL FROM unterbrochen: Zeitüberschreitung",
       ""},
      {{"--tls", "starttls", "--stall", "ehlo"},
       "auto",
       true,
       "Verbindung zum SMTP-Server bei EHLO unterbrochen: Zeitüberschreitung",
       ""},
      {{"--drop", "body"}, "none", true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.server, " "));
    std::remove(record().c_str());
    auto peer = Fake(c.server);
    Config cfg = Cfg("127.0.0.1", peer->port(), c.mode);
    // The short timeout keeps stall cases brief, and the next line bounds each case to 10 s.
    cfg.Timeout = 400ms;
    cfg.SkipVerify = true;
    auto start = std::chrono::steady_clock::now();
    auto r =
        Sender(cfg).Send(Context(), testing::MemoryMessage(1, "a@b.de", {"a@x.de", "b@y.de", "c@z.de"},
                                                           "Subject: x\r\n\r\n" + std::string(1 << 20, 'z') + "\r\n"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_FALSE(r);
    upstream::Error e = Classify(r.error());
    EXPECT_EQ(e.Temporary, c.temporary) << e.Text();
    // "…" takes three bytes in UTF-8, so size-3 removes exactly the marker.
    if (HasSuffix(c.text, "…")) {
      EXPECT_TRUE(HasPrefix(e.Text(), c.text.substr(0, c.text.size() - 3))) << e.Text();
    } else if (!c.text.empty()) {
      EXPECT_EQ(e.Text(), c.text);
    }
    EXPECT_EQ(e.Code, c.code);
    if (!c.code.empty()) {
      // stoi reads the leading number, so "421 4.3.2" gives 421.
      EXPECT_EQ(e.Status, std::stoi(c.code));
    }
  }
  // The first refused recipient ends the transaction: no further RCPT, no DATA.
  std::remove(record().c_str());
  auto peer = Fake({"--reply", "rcpt:b@y.de=550 5.1.1 Unbekannt"});
  ASSERT_FALSE(Sender(Cfg("127.0.0.1", peer->port(), "none"))
                   .Send(Context(), testing::MemoryMessage(1, "a@b.de", {"a@x.de", "b@y.de", "c@z.de"}, "x\r\n")));
  auto recs = Records(record());
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["rcpt"].size(), 2u);
  EXPECT_TRUE(recs[0]["data"].is_null());
}

TEST_F(Relay, CancellationAndDeadlineEndAStalledSend) {
  auto peer = Fake({"--stall", "end"});
  Sender s(Cfg("127.0.0.1", peer->port(), "none"));  // 5 s per command, 12 min for the end of data

  // Another thread cancels after 300 ms, and the jthread is joined when the test ends.
  CancelSource cancel;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(300ms);
    cancel.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = s.Send(cancel.ctx(), testing::MemoryMessage(1, "a@b.de", {"c@d.de"}, "x\r\n"));
  // 4 s is below both the command timeout and the end-of-data timeout, so only the cancellation
  // can have ended the send this early.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled)) << r.error().Message();
  EXPECT_TRUE(Classify(r.error()).Temporary);

  start = std::chrono::steady_clock::now();
  // The same sender is reused. This time a 300 ms context deadline ends the stall and is reported
  // as ErrDeadlineExceeded.
  auto late = s.Send(Context().WithTimeout(300ms), testing::MemoryMessage(1, "a@b.de", {"c@d.de"}, "x\r\n"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrDeadlineExceeded)) << late.error().Message();
}

// Unlike the pickup sender, the relay classifies an unreadable spool file as permanent and adds a
// prefix.
TEST_F(Relay, UnreadableSpoolFileIsPermanent) {
  auto peer = Fake({});
  upstream::Message m = testing::MemoryMessage(1, "a@b.de", {"c@d.de"}, "");
  m.Open = [] { return testing::OpenFile("/nonexistent/queue/0a.eml"); };
  auto r = Sender(Cfg("127.0.0.1", peer->port(), "none")).Send(Context(), m);
  ASSERT_FALSE(r);
  upstream::Error e = Classify(r.error());
  EXPECT_FALSE(e.Temporary);
  EXPECT_EQ(e.Text(),
            "Nachricht in der Warteschlange nicht lesbar: open /nonexistent/queue/0a.eml: no such file or directory");
  auto recs = Records(record());
  // The peer still records a session, which shows the connection was made, but no message data was
  // recorded.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(recs[0]["data"].is_null());
}

TEST_F(Relay, FinalReplyIsCutToTheRequestIDLength) {
  // The final reply carries 300 characters after "250 ".
  auto peer = Fake({"--reply", "end=250 " + std::string(300, 'q')});
  auto r = Sender(Cfg("127.0.0.1", peer->port(), "none"))
               .Send(Context(), testing::MemoryMessage(1, "a@b.de", {"c@d.de"}, "x\r\n"));
  ASSERT_TRUE(r) << r.error().Message();
  // The RequestID is cut to 120 characters.
  EXPECT_EQ(r->RequestID, std::string(120, 'q'));
}

TEST_F(Relay, TestRunsTheSetUpOnly) {
  // Test connects, upgrades with STARTTLS, logs in and quits without starting a mail transaction.
  auto peer = Fake({"--tls", "starttls", "--user", "u", "--password", "p"});
  Config cfg = Cfg("127.0.0.1", peer->port(), "auto");
  cfg.Username = "u";
  cfg.Password = "p";
  ASSERT_TRUE(Sender(cfg).Test(Context()));
  auto recs = Records(record());
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["tls"], true);
  EXPECT_EQ(recs[0]["quit"], true);
  EXPECT_TRUE(recs[0]["mail"].is_null());
  // After STARTTLS the greeting name is announced again inside TLS.
  EXPECT_EQ(recs[0]["ehlo"], nlohmann::json::array({"relay.test", "relay.test"}));

  // A refused login makes Test fail permanently.
  cfg.Password = "falsch";
  auto r = Sender(cfg).Test(Context());
  ASSERT_FALSE(r);
  EXPECT_FALSE(Classify(r.error()).Temporary);

  // A refused connection is reported with addr() and the short cause.
  cfg.Port = 1;  // nothing listens there
  auto refused = Sender(cfg).Test(Context());
  ASSERT_FALSE(refused);
  EXPECT_EQ(Classify(refused.error()).Text(), "Verbindung zu 127.0.0.1:1 nicht möglich: connection refused");
}

TEST_F(Relay, IPv6Host) {
  // The peer listens on the IPv6 loopback, so both the bracketed address and an actual send over
  // IPv6 are checked.
  auto peer = Fake({"--host", "::1"});
  Sender s(Cfg("::1", peer->port(), "none"));
  EXPECT_EQ(s.addr(), "[::1]:" + std::to_string(peer->port()));
  auto r = s.Send(Context(), testing::MemoryMessage(1, "a@b.de", {"c@d.de"}, "x\r\n"));
  ASSERT_TRUE(r) << r.error().Message();
}

}  // namespace
}  // namespace pw::upstream::smtprelay
