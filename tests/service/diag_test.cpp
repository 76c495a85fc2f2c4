// The diagnostics: the pure checks by their tables, and the probes against
// real local peers (a TCP greeting server, the loopback resolver).
#include "service/diag.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/text.h"
#include "net/conn.h"
#include "service/dns.h"
#include "support/tz.h"

namespace pw::service {
namespace {

using namespace std::chrono_literals;

// The unit follows the exact byte count. Below 1 MiB the value is whole KB with the fraction
// dropped, so 1048575 gives 1023 KB. One byte below 1 GiB still stays in MB and prints as 1024 MB.
// GB and TB show one decimal, as in 2.5 TB.
TEST(HumanBytes, Units) {
  struct Case {
    uint64_t n;
    const char* want;
  } cases[] = {
      {0, "0 KB"},
      {500 * 1024, "500 KB"},
      {1048575, "1023 KB"},
      {1048576, "1 MB"},
      {300ull * 1048576, "300 MB"},
      {1536ull * 1048576 - 1, "1.5 GB"},
      {1536ull * 1048576, "1.5 GB"},
      {1073741823, "1024 MB"},
      {1099511627776ull * 2 + 1099511627776ull / 2, "2.5 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
}

// The part after the last colon is kept only if it measures under 100 bytes from the colon: 99
// bytes keeps the tail, 100 returns the whole text. A colon at the very start is ignored, and a
// trailing ": " leaves an empty tail.
TEST(ShortErr, TailAfterLastColon) {
  const std::string long99(97, 'x');  // ": " + 97 bytes = 99 bytes from the colon
  const std::string long100(98, 'x');
  struct Case {
    std::string text, want;
  } cases[] = {
      {"GET https://graph/: Verbindung abgelehnt", "Verbindung abgelehnt"},
      {"a: b: c", "c"},
      {"ohne Doppelpunkt", "ohne Doppelpunkt"},
      {": vorne", ": vorne"},
      {"x: " + long99, long99},
      {"x: " + long100, "x: " + long100},
      {"ende: ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shortErr(Error(c.text)), c.want) << c.text;
}

// Matching ignores case and tests reachability words before TLS words, so a failed TLS connection
// still gets the reachability hint; anything unmatched gets the credentials hint.
TEST(AuthHint, ChosenFromMessage) {
  const std::string reach = "Ist der Server erreichbar? Hostname, Port, Firewall und ggf. Proxy prüfen.";
  const std::string tls =
      "TLS-Einstellung unter „Versand“ prüfen (z. B. „STARTTLS wenn verfügbar“ oder Zertifikatsprüfung abschalten).";
  const std::string creds = "Zugangsdaten unter „Versand“ prüfen; Details stehen in der Meldung.";
  struct Case {
    const char* message;
    const std::string& want;
  } cases[] = {
      {"Verbindung zum SMTP-Server abgelehnt", reach},
      {"connection refused", reach},
      {"i/o TIMEOUT", reach},
      {"Server nicht erreichbar", reach},
      {"TLS-Verbindung zu mx:465 fehlgeschlagen", reach},  // "Verbindung" comes first
      {"Zertifikat nicht vertrauenswürdig", tls},
      {"STARTTLS nicht angeboten", tls},
      {"535 5.7.8 Anmeldung fehlgeschlagen", creds},
      {"AADSTS7000215: ungültiges Client Secret", creds},
  };
  for (const auto& c : cases) EXPECT_EQ(authHint(c.message), c.want) << c.message;
  // A successful check is ok with no hint; a failed one is fail, with the hint chosen from its
  // message.
  EXPECT_EQ(authCheck({true, "Verbindung zu mx:25 erfolgreich.", ""}).Status, "ok");
  EXPECT_EQ(authCheck({true, "Verbindung zu mx:25 erfolgreich.", ""}).Hint, "");
  Check failed = authCheck({false, "535 Anmeldung fehlgeschlagen", ""});
  EXPECT_EQ(failed.ID, "upstream-auth");
  EXPECT_EQ(failed.Title, "Verbindung und Anmeldung");
  EXPECT_EQ(failed.Status, "fail");
  EXPECT_EQ(failed.Hint, creds);
}

// Fixes the time zone and a local now, so the dates and times in the checks format the same way on
// every machine.
class DiagClock : public ::testing::Test {
 protected:
  testing::ScopedTZ tz{"Europe/Berlin"};
  const TimePoint now = FromLocal(2026, 3, 5, 14, 0, 0);
};

TEST_F(DiagClock, Queue) {
  auto row = [](const char* status, TimePoint created) {
    model::QueueItem q;
    q.Status = status;
    q.CreatedAt = created;
    return q;
  };
  const std::string deadHint = "Unter „Protokoll“ → Warteschlange den Fehler prüfen und „Erneut senden“.";
  struct Case {
    const char* name;
    std::vector<model::QueueItem> rows;
    const char *status, *message;
    std::string hint;
  } cases[] = {
      {"empty", {}, "ok", "Leer – alle Mails sind zugestellt.", ""},
      {"fresh rows", {row("queued", now - 5min)}, "ok", "1 Mail(s) warten, älteste seit 05.03. 13:55", ""},
      {"old rows and a dead one",
       {row("queued", FromLocal(2026, 3, 5, 12, 0, 0)), row("dead", now),
        row("queued", FromLocal(2026, 3, 5, 11, 7, 0))},
       "warn",
       "2 Mail(s) warten, älteste seit 05.03. 11:07; 1 Mail(s) nicht zustellbar",
       deadHint},
      {"only old",
       {row("queued", now - 61min)},
       "warn",
       "1 Mail(s) warten, älteste seit 05.03. 12:59",
       "Mails warten länger als eine Stunde – Fehlertext unter „Protokoll“ prüfen."},
      {"only dead",
       {row("dead", now)},
       "warn",
       "Leer – alle Mails sind zugestellt.; 1 Mail(s) nicht zustellbar",
       deadHint},
  };
  // The oldest waiting row is found by creation time, not list order: 11:07 wins although it is
  // listed last. Rows older than an hour warn. Dead rows are counted apart and appended after ";
  // ", and their hint wins over the age hint. With only dead rows, the empty-queue text still
  // leads the message.
  for (const auto& c : cases) {
    Check q = queueCheck(c.rows, now);
    EXPECT_EQ(q.ID, "queue");
    EXPECT_EQ(q.Title, "Warteschlange");
    EXPECT_EQ(q.Status, c.status) << c.name;
    EXPECT_EQ(q.Message, c.message) << c.name;
    EXPECT_EQ(q.Hint, c.hint) << c.name;
  }
}

TEST_F(DiagClock, CertificateAndCredential) {
  // Without a certificate no check is produced.
  EXPECT_FALSE(tlsCheck({}, now));
  tlsutil::CertInfo cert;
  cert.Subject = "CN=relay,O=Postwerft";
  cert.NotAfter = now + 20 * 24h + 1h;
  // Twenty days and an hour ahead counts as 20 days and warns; 400 days is ok, and a date already
  // past fails.
  auto c = tlsCheck(cert, now);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Status, "warn");
  EXPECT_EQ(c->Hint, "Läuft in 20 Tagen ab.");
  EXPECT_EQ(c->Message, "CN=relay,O=Postwerft, gültig bis 25.03.2026");
  cert.NotAfter = now + 400 * 24h;
  c = tlsCheck(cert, now);
  EXPECT_EQ(c->Status, "ok");
  EXPECT_EQ(c->Hint, "");
  cert.NotAfter = now - 25h;
  c = tlsCheck(cert, now);
  EXPECT_EQ(c->Status, "fail");
  EXPECT_EQ(c->Hint, "Zertifikat abgelaufen – unter Einstellungen → TLS ein gültiges wählen.");

  // With 30 as the last argument, 87 days left is ok, 30 days and 2 hours still warns, and a past
  // date fails with its day.
  Check ok = credentialCheck(FromLocal(2026, 6, 1, 12, 0, 0), now, 30);
  EXPECT_EQ(ok.Status, "ok");
  EXPECT_EQ(ok.Message, "gültig bis 01.06.2026 (noch 87 Tage)");
  Check soon = credentialCheck(now + 30 * 24h + 2h, now, 30);
  EXPECT_EQ(soon.Status, "warn");
  EXPECT_EQ(soon.Hint, "Rechtzeitig erneuern.");
  Check gone = credentialCheck(FromLocal(2026, 3, 1, 12, 0, 0), now, 30);
  EXPECT_EQ(gone.Status, "fail");
  EXPECT_EQ(gone.Message, "abgelaufen seit 01.03.2026");
  EXPECT_EQ(gone.Hint, "Unter „Versand“ erneuern (Skript erneut ausführen oder neues Secret).");
}

TEST(Disk, Thresholds) {
  struct Case {
    uint64_t free;
    const char *status, *message, *hint;
  } cases[] = {
      {1536ull << 20, "warn", "1.5 GB frei auf dem Datenlaufwerk", "Wenig Platz auf dem Datenlaufwerk."},
      {300ull << 20, "fail", "300 MB frei auf dem Datenlaufwerk",
       "Zu wenig Platz – angenommene Mails können nicht gespeichert werden."},
      {500ull << 10, "fail", "500 KB frei auf dem Datenlaufwerk",
       "Zu wenig Platz – angenommene Mails können nicht gespeichert werden."},
      {500ull << 20, "warn", "500 MB frei auf dem Datenlaufwerk", "Wenig Platz auf dem Datenlaufwerk."},
      {2ull << 30, "ok", "2.0 GB frei auf dem Datenlaufwerk", ""},
  };
  // The table brackets the limits: 300 MB fails while 500 MB warns, and 1.5 GB warns while 2 GB
  // passes. Whole gigabytes still print one decimal.
  for (const auto& c : cases) {
    Check d = diskCheck(c.free);
    EXPECT_EQ(d.Status, c.status) << c.free;
    EXPECT_EQ(d.Message, c.message) << c.free;
    EXPECT_EQ(d.Hint, c.hint) << c.free;
  }
  // FreeBytes is run on the real root and on a path that does not exist, which must fail.
  auto free = FreeBytes("/");
  ASSERT_TRUE(free) << free.error().Message();
  EXPECT_FALSE(FreeBytes("/gibt/es/nicht"));
}

TEST(HTTPSResult, ReachabilityAndClock) {
  const TimePoint now = FromUnixMillis(1772719629000);  // Thu, 05 Mar 2026 14:07:09 GMT
  const std::string skewHint =
      "Systemzeit synchronisieren (timedatectl set-ntp true) – große Abweichungen führen zu Anmeldefehlern.";
  struct Case {
    const char* date;
    Duration offset;  // added to now
    const char *status, *message, *hint;
  } cases[] = {
      {"", 0s, "ok", "erreichbar (42 ms)", ""},
      {"kein Datum", 0s, "ok", "erreichbar (42 ms)", ""},
      {"Thu, 05 Mar 2026 14:07:09 GMT", 0s, "ok", "erreichbar (42 ms); Uhrzeit ok (Abweichung 0s)", ""},
      {"Thu, 05 Mar 2026 14:07:09 GMT", 4min + 59s, "ok", "erreichbar (42 ms); Uhrzeit ok (Abweichung 4m59s)", ""},
      {"Thu, 05 Mar 2026 14:07:09 GMT", -5min, "ok", "erreichbar (42 ms); Uhrzeit ok (Abweichung 5m0s)", ""},
      {"Thu, 05 Mar 2026 14:07:09 GMT", 5min + 1s, "warn", "erreichbar (42 ms); Uhrzeit weicht um 5m1s ab",
       skewHint.c_str()},
      {"Thursday, 05-Mar-26 14:07:09 GMT", -(1h + 2min + 3s), "warn", "erreichbar (42 ms); Uhrzeit weicht um 1h2m3s ab",
       skewHint.c_str()},
      {"Thu Mar  5 14:07:09 2026", 42s + 400ms, "ok", "erreichbar (42 ms); Uhrzeit ok (Abweichung 42s)", ""},
  };
  // Latency shows whole milliseconds, so 42.9 ms gives 42 ms. An empty or unparsable Date header
  // leaves only reachability. Otherwise the skew is the absolute difference, dropped to whole
  // seconds: up to 5 minutes is ok and 5m1s warns. All three HTTP date forms are parsed.
  for (const auto& c : cases) {
    Check h = httpsResult(Duration(42ms + 900us), c.date, now + c.offset, "login.example", "graph.example");
    EXPECT_EQ(h.ID, "https-graph");
    EXPECT_EQ(h.Title, "HTTPS zu Microsoft Graph");
    EXPECT_EQ(h.Status, c.status) << c.date << " " << DurationText(c.offset);
    EXPECT_EQ(h.Message, c.message) << c.date << " " << DurationText(c.offset);
    EXPECT_EQ(h.Hint, c.hint) << c.date;
  }
  // A failed request keeps only the tail of its error, and the hint names both hosts passed in.
  Check down = httpsResult(Fail(Error("GET https://graph.example/v1.0/: Verbindung abgelehnt")), "", now,
                           "login.example", "graph.example");
  EXPECT_EQ(down.Status, "fail");
  EXPECT_EQ(down.Message, "Keine Verbindung: Verbindung abgelehnt");
  EXPECT_EQ(down.Hint,
            "Firewall/Proxy prüfen: ausgehend HTTPS (443) zu login.example und graph.example; Proxy über HTTPS_PROXY "
            "(siehe Doku).");
}

TEST(ProbeHost, WildcardsAreProbedOnLoopback) {
  // Empty or wildcard bind addresses, the IPv6 one included, are probed on the IPv4 loopback; a
  // concrete address is probed as it is.
  EXPECT_EQ(probeHost({25, "", false, true}), "127.0.0.1");
  EXPECT_EQ(probeHost({25, "0.0.0.0", false, true}), "127.0.0.1");
  EXPECT_EQ(probeHost({25, "::", false, true}), "127.0.0.1");
  EXPECT_EQ(probeHost({25, "192.168.1.10", false, true}), "192.168.1.10");
}

// A TCP peer on 127.0.0.1 that writes `greeting` to each connection and
// keeps what it reads until the client closes (or hangs up at once).
class GreetingPeer {
 public:
  explicit GreetingPeer(std::string greeting, bool hangUp = false) : greeting_(std::move(greeting)) {
    // Port 0 lets the system choose a free port, which port() reads back.
    auto l = net::Listener::Listen("127.0.0.1", 0);
    if (!l) throw std::runtime_error(l.error().Message());
    listener_ = std::move(*l);
    // Serves a single connection: it sends the greeting, then either hangs up or collects
    // everything until the client closes or the 10-second deadline ends the read.
    thread_ = std::jthread([this, hangUp] {
      auto c = listener_->Accept();
      if (!c) return;
      (*c)->SetDeadline(std::chrono::steady_clock::now() + 10s);
      if (!greeting_.empty()) (void)(*c)->Write(greeting_);
      if (hangUp) return;
      char buf[256];
      for (;;) {
        auto n = (*c)->Read(buf, sizeof buf);
        if (!n || *n == 0) break;
        got_.append(buf, *n);
      }
    });
  }
  // The body closes the listener first. thread_, declared last, is then joined before listener_ is
  // destroyed, so the thread never uses a freed listener.
  ~GreetingPeer() { listener_->Close(); }
  int port() const { return listener_->Port(); }
  // Joins first, so it waits for the client to close; call it only after the probe has returned.
  std::string received() {
    thread_.join();
    return got_;
  }

 private:
  std::string greeting_;
  std::unique_ptr<net::Listener> listener_;
  std::string got_;
  std::jthread thread_;
};

TEST(SmtpGreeting, AnswersOfPeers) {
  {
    // Trailing spaces and the line end are stripped, and after a 220 greeting the probe sends
    // QUIT.
    GreetingPeer peer("220 mx.example ESMTP bereit  \r\n");
    auto line = smtpGreeting(Context(), "127.0.0.1", peer.port());
    ASSERT_TRUE(line) << line.error().Message();
    EXPECT_EQ(*line, "220 mx.example ESMTP bereit");
    EXPECT_EQ(peer.received(), "QUIT\r\n");
  }
  {
    // A greeting other than 220 is an error, and the probe sends nothing back.
    GreetingPeer peer("554 5.7.1 nicht mit dir\r\n");
    auto line = smtpGreeting(Context(), "127.0.0.1", peer.port());
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().Message(), "unerwartete Antwort \"554 5.7.1 nicht mit dir\"");
    EXPECT_EQ(peer.received(), "");
  }
  {
    GreetingPeer peer("220 mx.exa", true);  // cut off before the line end
    auto line = smtpGreeting(Context(), "127.0.0.1", peer.port());
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().Message(), "Verbindung ohne Begrüßung geschlossen");
  }
  {
    // A port nobody listens on.
    int port;
    {
      // The listener closes when this block ends, so a connection to its port is expected to be
      // refused.
      auto l = net::Listener::Listen("127.0.0.1", 0);
      ASSERT_TRUE(l);
      port = (*l)->Port();
    }
    auto line = smtpGreeting(Context(), "127.0.0.1", port);
    ASSERT_FALSE(line);
    EXPECT_NE(line.error().Message().find("refused"), std::string::npos) << line.error().Message();
  }
}

TEST(SmtpGreeting, SilentPeerIsBoundedByTheProbeLimit) {
  // An empty greeting means the peer never writes, so only the probe's own time limit ends the
  // wait.
  GreetingPeer peer("");
  const auto start = std::chrono::steady_clock::now();
  auto line = smtpGreeting(Context(), "127.0.0.1", peer.port());
  ASSERT_FALSE(line);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // 3 s, generously bounded
}

TEST(Resolver, LoopbackNamesAndDeadline) {
  auto r = Resolver::New();
  ASSERT_TRUE(r) << r.error().Message();
  auto literal = (*r)->LookupHost(Context().WithTimeout(3s), "127.0.0.1");
  ASSERT_TRUE(literal) << literal.error().Message();
  EXPECT_EQ(*literal, std::vector<std::string>{"127.0.0.1"});
  auto local = (*r)->LookupHost(Context().WithTimeout(3s), "localhost");
  ASSERT_TRUE(local) << local.error().Message();
  bool loop = false;
  for (const auto& a : *local) loop = loop || a == "127.0.0.1" || a == "::1";
  EXPECT_TRUE(loop);
  auto names = (*r)->LookupAddr(Context().WithTimeout(3s), "127.0.0.1");
  ASSERT_TRUE(names) << names.error().Message();
  ASSERT_FALSE(names->empty());
  // The reverse name must begin with localhost.
  EXPECT_EQ(names->front().rfind("localhost", 0), 0u) << names->front();

  // A lookup after its deadline fails at once.
  const auto start = std::chrono::steady_clock::now();
  // A zero timeout has already expired, and a .invalid name can never resolve, so only the
  // deadline can explain the error kind.
  auto late = (*r)->LookupHost(Context().WithTimeout(0s), "postwerft-nirgends.invalid");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrDeadlineExceeded)) << late.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The channel stays usable after a cancelled query.
  EXPECT_TRUE((*r)->LookupHost(Context().WithTimeout(3s), "127.0.0.1"));
}

TEST(DnsCheck, Messages) {
  // A name that resolves is ok, with the result as its message; an empty name fails with the
  // resolve prefix and the DNS hint.
  Check ok = dnsCheck(Context(), "dns-smtp", "DNS: 127.0.0.1", "127.0.0.1");
  EXPECT_EQ(ok.Status, "ok");
  EXPECT_EQ(ok.Message, "127.0.0.1");
  Check bad = dnsCheck(Context(), "dns-smtp", "DNS: x", "");
  EXPECT_EQ(bad.Status, "fail");
  EXPECT_EQ(bad.Message.rfind("Name kann nicht aufgelöst werden: ", 0), 0u) << bad.Message;
  EXPECT_EQ(bad.Hint, "DNS-Server des Servers prüfen.");
}

}  // namespace
}  // namespace pw::service
