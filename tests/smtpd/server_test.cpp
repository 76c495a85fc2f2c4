/*
 * Exercises the Server that wraps the SMTP engine. Intake builds it with a debug logger writing to
 * an in-memory sink, plus a NewSession hook that records the listener's port and TLS requirement
 * in a Journal before handing out a TestSession. Each test starts listeners from model::Settings
 * and talks to them through the harness Client, a Python script or openssl. It then inspects the
 * journal, the captured log text or the returned error. The StartTLS fixture adds a certificate
 * generated in a temp dir and a TLS hook that records whether the legacy profile was asked for.
 */
#include "smtpd/server.h"

#include <gtest/gtest.h>

#include "harness.h"
#include "net/tls_test_util.h"
#include "support/memory_sink.h"
#include "support/tempdir.h"
#include "support/tz.h"

namespace pw::smtpd::testing {
namespace {

// Passes the arguments in the aggregate's member order (port, bind, requireTLS, enabled); enabled
// defaults to true, so only disabled listeners need the extra argument.
model::Listener L(const std::string& bind, int64_t port, bool enabled = true, bool requireTLS = false) {
  return model::Listener{port, bind, requireTLS, enabled};
}

int PortOf(const std::string& addr) {
  return std::stoi(addr.substr(addr.rfind(':') + 1));
}

// journal and sink are declared before server, so they are built first and destroyed after it;
// sessions holding a Journal reference therefore never outlive it.
struct Intake {
  explicit Intake(std::function<void(ServerConfig&)> adjust = {}) {
    ServerConfig cfg;
    cfg.Log = std::make_shared<applog::Logger>(applog::Level::Debug, std::vector<std::shared_ptr<applog::Sink>>{sink});
    // Captures this, which stays valid because the Intake owns the server that calls the hook.
    cfg.NewSession = [this](Conn& c, const model::Listener& l) -> Result<std::unique_ptr<Session>> {
      journal.Add("session port=" + std::to_string(l.Port) + " tlsPflicht=" + (l.RequireTLS ? "ja" : "nein"));
      return std::make_unique<TestSession>(journal, c);
    };
    cfg.ReadTimeout = 10s;
    // adjust runs last, so a test can override ReadTimeout or add the Banned and TLS hooks.
    if (adjust) adjust(cfg);
    server = std::make_unique<Server>(std::move(cfg));
  }
  Journal journal;
  std::shared_ptr<pw::testing::MemorySink> sink = std::make_shared<pw::testing::MemorySink>();
  std::unique_ptr<Server> server;
};

TEST(Server, OpensTheEnabledListeners) {
  Intake in;
  model::Settings s;
  s.Hostname = "relay.firma.test";
  // Port 0 lets the system pick a free port; the listener model keeps 0, which is why the journal
  // later shows port=0.
  s.Listeners = {L("127.0.0.1", 0), L("127.0.0.1", 0, false), L("::1", 0, true, true)};
  ASSERT_TRUE(in.server->Start(s));
  auto addrs = in.server->Addresses();
  // Only the two enabled listeners get addresses, in settings order, with the IPv6 one in
  // brackets.
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_TRUE(HasPrefix(addrs[0], "127.0.0.1:"));
  EXPECT_TRUE(HasPrefix(addrs[1], "[::1]:"));
  EXPECT_EQ(in.server->Hostname(), "relay.firma.test");
  {
    Client c(PortOf(addrs[1]), "::1");
    EXPECT_EQ(c.Read().text, "relay.firma.test ESMTP Service Ready");
    // Login needs TLS on this listener, and there is no TLS: neither is offered.
    EXPECT_EQ(c.Cmd("EHLO x").text, "relay.firma.test\nPIPELINING\n8BITMIME\nENHANCEDSTATUSCODES\nSIZE 157286400");
    EXPECT_EQ(c.Cmd("AUTH LOGIN").code, 523);
  }
  EXPECT_TRUE(in.journal.Has("session port=0 tlsPflicht=ja"));
  auto log = in.sink->all();
  EXPECT_NE(log.find("meldung=\"SMTP-Listener gestartet\" adresse=" + addrs[0] + " tlsPflicht=false"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("meldung=\"SMTP-Listener gestartet\" adresse=" + addrs[1] + " tlsPflicht=true"),
            std::string::npos);

  // After Stop no addresses remain and the first port no longer accepts connections.
  in.server->Stop(Context().WithTimeout(5s));
  EXPECT_TRUE(in.server->Addresses().empty());
  EXPECT_FALSE(net::Conn::Dial(Context().WithTimeout(5s), "127.0.0.1", PortOf(addrs[0])));
  EXPECT_EQ(log.find("SMTP-Listener beendet"), std::string::npos);
}

TEST(Server, PortInUseDoesNotStopTheOthers) {
  // Keeps the port occupied for the whole test, so every listener asking for it must fail.
  auto taken = net::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  int busy = (*taken)->Port();
  Intake in;
  model::Settings s;
  // The busy port is listed twice around a free one, so each failure adds one line while the free
  // listener still starts.
  s.Listeners = {L("127.0.0.1", busy), L("127.0.0.1", 0), L("127.0.0.1", busy)};
  auto r = in.server->Start(s);
  ASSERT_FALSE(r);
  std::string one = "Port " + std::to_string(busy) +
                    " kann nicht geöffnet werden: listen tcp 127.0.0.1:" + std::to_string(busy) +
                    ": address already in use";
  // The errors are joined with a newline, one per failed listener, in settings order.
  EXPECT_EQ(r.error().Message(), one + "\n" + one);
  ASSERT_EQ(in.server->Addresses().size(), 1u);
  Client c(PortOf(in.server->Addresses()[0]));
  EXPECT_EQ(c.Read().code, 220);
  // Without a hostname in the settings, the server reports the system's own name.
  EXPECT_EQ(in.server->Hostname(), SystemHostname());  // no name in the settings
}

TEST(Server, BannedClientGetsExactlyOneLine) {
  // The time zone is pinned, so the ban end renders as local 14:05 in the reply.
  pw::testing::ScopedTZ tz("Europe/Berlin");
  const TimePoint until = FromLocal(2026, 3, 5, 14, 5);
  Intake in([&](ServerConfig& c) {
    c.Banned = [until](const std::string& ip) -> std::optional<TimePoint> {
      if (ip == "127.0.0.1") return until;
      return std::nullopt;
    };
  });
  model::Settings s;
  s.Listeners = {L("", 0)};  // all interfaces: IPv4 clients arrive mapped and are unmapped
  ASSERT_TRUE(in.server->Start(s));
  int port = PortOf(in.server->Addresses()[0]);

  auto conn = net::Conn::Dial(Context().WithTimeout(5s), "127.0.0.1", port);
  ASSERT_TRUE(conn);
  (*conn)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  std::string got;
  char buf[256];
  // Reads until end or error, so got holds everything the server wrote before closing; exactly one
  // line is expected.
  for (;;) {
    auto n = (*conn)->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "421 4.7.0 Postwerft: IP gesperrt nach zu vielen Fehlversuchen bis 14:05\r\n");
  // A banned client never gets a session.
  EXPECT_FALSE(in.journal.Has("session"));

  // ::1 is not in the Banned hook, so the same wildcard listener greets it normally.
  Client other(port, "::1");  // not banned
  EXPECT_EQ(other.Read().code, 220);
}

TEST(Server, StopWithAnExpiredContextDropsEverything) {
  Intake in;
  model::Settings s;
  s.Listeners = {L("127.0.0.1", 0)};
  ASSERT_TRUE(in.server->Start(s));
  Client c(PortOf(in.server->Addresses()[0]));
  c.Read();
  c.Cmd("EHLO x");
  c.Cmd("MAIL FROM:<a@example.org>");
  c.Cmd("RCPT TO:<b@example.org>");
  c.Cmd("DATA");
  // The message is left unfinished, so the session is blocked inside Data reading the body.
  c.Send("Subject: mitten drin\r\n");
  auto start = std::chrono::steady_clock::now();
  // A zero timeout means Stop does not wait for sessions; the blocked Data read then fails, and
  // TestSession records data-fehler.
  in.server->Stop(Context().WithTimeout(0s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(c.ClosedByServer());
  EXPECT_TRUE(in.journal.Has("data-fehler"));
}

TEST(Server, EngineMessagesGoToTheDebugLog) {
  // A 200 ms read timeout lets the idle client time out quickly.
  Intake in([](ServerConfig& c) { c.ReadTimeout = 200ms; });
  model::Settings s;
  s.Listeners = {L("127.0.0.1", 0)};
  ASSERT_TRUE(in.server->Start(s));
  Client c(PortOf(in.server->Addresses()[0]));
  c.Read();
  // The first Read took the greeting; the next reply arrives only once the server gives up on the
  // silent client.
  EXPECT_EQ(c.Read().code, 421);  // idle too long
  in.server->Stop(Context().WithTimeout(5s));
  EXPECT_NE(in.sink->all().find("stufe=DEBUG meldung=\"smtp: Zeitüberschreitung beim Lesen von 127.0.0.1:"),
            std::string::npos)
      << in.sink->all();
}

// STARTTLS with a real certificate, driven by Python's smtplib and ssl.
class StartTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    // The certificate is issued for relay.firma.test, the hostname the raw-socket script verifies.
    cert_ = net::testing::MakeCert(dir_.path(), "smtp", "relay.firma.test", net::testing::KeyType::RSA);
    auto loaded = net::testing::Load(cert_.certPEM, cert_.keyPEM);
    in_ = std::make_unique<Intake>([loaded, this](ServerConfig& c) {
      // Records the legacy flag and returns the matching profile, with a loader that always hands
      // back the certificate loaded once above.
      c.TLS = [loaded, this](bool legacy) {
        legacyAsked_ = legacy;
        return std::optional<net::ServerTLSConfig>(net::ServerTLSConfig{
            legacy ? net::TLSProfile::Legacy : net::TLSProfile::Modern, [loaded] { return loaded; }});
      };
    });
    model::Settings s;
    s.Hostname = "relay.firma.test";
    // LegacyTLS is set, so the test expects the hook to have been called with legacy true.
    s.LegacyTLS = true;
    // This listener requires TLS, so AUTH is withheld until STARTTLS succeeds.
    s.Listeners = {L("127.0.0.1", 0, true, true)};
    ASSERT_TRUE(in_->server->Start(s));
    port_ = std::to_string(PortOf(in_->server->Addresses()[0]));
  }

  pw::testing::TempDir dir_;
  net::testing::TestCert cert_;
  std::unique_ptr<Intake> in_;
  std::string port_;
  // Atomic because the hook runs on a server thread while the test thread reads it.
  std::atomic<bool> legacyAsked_{false};
};

TEST_F(StartTLS, LoginOnlyAfterTLSAndAFreshSession) {
  const std::string script = R"(
import smtplib, ssl, sys
ctx = ssl.create_default_context(cafile=sys.argv[2])
ctx.check_hostname = False  # smtplib names the server by the address it dialled; the chain is still checked
with smtplib.SMTP("127.0.0.1", int(sys.argv[1]), timeout=10) as s:
    s.ehlo("drucker")
    assert s.has_extn("starttls") and not s.has_extn("auth"), s.esmtp_features
    code, _ = s.docmd("AUTH", "PLAIN AGRldgBnZWhlaW0=")
    assert code == 523, code
    s.starttls(context=ctx)
    s.ehlo("drucker-tls")
    assert not s.has_extn("starttls") and s.esmtp_features["auth"].strip() == "PLAIN LOGIN", s.esmtp_features
    code, _ = s.docmd("STARTTLS")
    assert code == 503, code
    s.login("dev", "geheim")
    s.sendmail("a@example.org", ["b@example.org"], b"Subject: tls\r\n\r\nx\r\n")
print("ok")
)";
  // The script reads the port as argv[1] and the CA file as argv[2].
  auto r = Python(script, {port_, cert_.certPath});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(legacyAsked_);
  // The session from before TLS ended at STARTTLS; the new one knows
  // nothing from before (no HELO name until the client greets again).
  auto ev = in_->journal.Events();
  std::vector<std::string> kinds;
  // Reduces the relevant events to their first word so the order can be compared.
  for (const auto& e : ev)
    if (HasPrefix(e, "session") || e == "logout" || HasPrefix(e, "mail") || HasPrefix(e, "login"))
      kinds.push_back(e.substr(0, e.find(' ')));
  ASSERT_GE(kinds.size(), 5u) << ListText(ev);
  kinds.resize(5);  // the last logout follows QUIT in its own time
  // STARTTLS logs out the first session and opens a new one, in which login and MAIL follow.
  EXPECT_EQ(kinds, (std::vector<std::string>{"session", "logout", "session", "login", "mail"})) << ListText(ev);
  EXPECT_TRUE(in_->journal.Has("mail <a@example.org> size="));
  bool tlsMail = false;
  for (const auto& e : ev)
    tlsMail = tlsMail || (HasPrefix(e, "mail") && e.find("helo=drucker-tls tls=ja") != std::string::npos);
  EXPECT_TRUE(tlsMail) << ListText(ev);
}

TEST_F(StartTLS, PlaintextSentAfterStartTLSIsDropped) {
  // A man in the middle appends a command to STARTTLS; it must not be
  // taken as said under TLS (RFC 3207 §4.2).
  const std::string script = R"(
import socket, ssl, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
f = s.makefile("rb")
def reply():
    lines = []
    while True:
        l = f.readline().decode()
        lines.append(l)
        if l[3:4] != "-":
            return lines
reply()
s.sendall(b"EHLO x\r\n"); reply()
s.sendall(b"STARTTLS\r\nMAIL FROM:<evil@example.org>\r\n")
assert reply()[0].startswith("220 "), "no 220"
ctx = ssl.create_default_context(cafile=sys.argv[2])
t = ctx.wrap_socket(s, server_hostname="relay.firma.test")
tf = t.makefile("rb")
def treply():
    while True:
        l = tf.readline().decode()
        if l[3:4] != "-":
            return l
t.sendall(b"EHLO y\r\n")
first = treply()
assert first.startswith("250 "), first
t.sendall(b"MAIL FROM:<ok@example.org>\r\n")
m = treply()
assert m.startswith("250 "), m
print("ok")
)";
  auto r = Python(script, {port_, cert_.certPath});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // The MAIL pipelined behind STARTTLS in plaintext never reaches a session; only the one sent
  // under TLS does.
  EXPECT_FALSE(in_->journal.Has("mail <evil@"));
  EXPECT_TRUE(in_->journal.Has("mail <ok@example.org>"));
}

TEST_F(StartTLS, FailedHandshakeEndsTheConnection) {
  Client c(std::stoi(port_));
  c.Read();
  c.Cmd("EHLO x");
  // Reply equality covers code, enhanced status and text.
  EXPECT_EQ(c.Cmd("STARTTLS"), (Reply{220, {2, 0, 0}, "Bereit für TLS"}));
  // Plain bytes after the 220 make the handshake fail, and the server then closes the connection.
  c.Send("das ist kein TLS\r\n\r\n");
  EXPECT_TRUE(c.ClosedByServer());
  in_->server->Stop(Context().WithTimeout(5s));
  // The failed handshake is logged with the client address.
  EXPECT_NE(in_->sink->all().find("smtp: STARTTLS mit 127.0.0.1:"), std::string::npos) << in_->sink->all();
}

TEST_F(StartTLS, OpenSSLClient) {
  // openssl performs STARTTLS itself; timeout bounds the run, and 2>&1 puts its diagnostics into
  // the searched output.
  auto r = net::testing::Shell(
      "printf 'EHLO o\\r\\nQUIT\\r\\n' | timeout 20 openssl s_client -quiet -starttls smtp "
      "-connect 127.0.0.1:" +
      port_ + " -CAfile " + cert_.certPath + " 2>&1");
  // AUTH is offered in the EHLO sent after TLS, and QUIT gets 221.
  EXPECT_NE(r.output.find("250 AUTH PLAIN LOGIN"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("221 2.0.0"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace pw::smtpd::testing
