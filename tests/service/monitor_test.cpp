// The monitor against a real store and a real pickup sender, driven by a
// manual clock and a timer that moves it: the first pass after 20 seconds,
// the once-per-day notice (also across restarts), no mail for an expired
// credential, and the housekeeping.
#include "service/monitor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/text.h"
#include "support/memory_sink.h"
#include "support/store_fixture.h"
#include "support/tz.h"
#include "upstream/pickup/pickup.h"

namespace pw::service {
namespace {

using namespace std::chrono_literals;

// System log double that keeps every line with a one-letter level prefix, so tests can compare the
// exact notices in order.
class RecordingSysLog final : public platform::SystemLog {
 public:
  Result<> Close() override { return Ok(); }
  void Error(std::string_view t) override { lines.push_back("E " + std::string(t)); }
  void Info(std::string_view t) override { lines.push_back("I " + std::string(t)); }
  void Warning(std::string_view t) override { lines.push_back("W " + std::string(t)); }
  std::vector<std::string> lines;
};

// Fixture tying the monitor to the store fixture's store and clock, a debug logger writing to a
// memory sink, and a temporary pickup directory that receives the mails.
class MonitorTest : public testing::StoreFixture {
 protected:
  testing::ScopedTZ tz{"Europe/Berlin"};
  std::shared_ptr<testing::MemorySink> sink = std::make_shared<testing::MemorySink>();
  applog::Logger log{applog::Level::Debug, {sink}};
  RecordingSysLog sys;
  testing::TempDir pickup;
  model::Settings settings = model::DefaultSettings();
  std::vector<Duration> waits;
  int passesLeft = 0;  // the timer ends the loop after this many waits
  bool senderFails = false;

  void SetUp() override {
    settings.NotifyByMail = true;
    settings.AdminEmail = "IT <it@firma.example>";
  }

  // Settings are handed over as a lambda reading the fixture's member, so a test that changes
  // settings after the config is built is still seen by the monitor.
  MonitorConfig config() {
    MonitorConfig c;
    c.Store = &store();
    c.Settings = [this] { return settings; };
    c.Log = &log;
    c.SysLog = &sys;
    c.Clock = &clock();
    c.Hostname = "relay01";
    // The sender factory either fails with the given message when senderFails is set or returns a
    // pickup sender writing each mail as a file into the temporary directory.
    c.Sender = [this](const Context&, int64_t) -> Result<std::shared_ptr<upstream::Sender>> {
      if (senderFails) return Fail(Error("Der Versand ist gestört"));
      return std::shared_ptr<upstream::Sender>(std::make_shared<upstream::pickup::Sender>(pickup.path(), clock()));
    };
    // Each requested wait is recorded before the budget check, so the refused last wait also
    // appears in waits. With passesLeft 2, the first two calls advance the clock and return true,
    // and the third finds 0 and returns false without advancing.
    c.Sleep = [this](const Context&, Duration d) {
      waits.push_back(d);
      if (passesLeft-- <= 0) return false;
      clock().Advance(d);
      return true;
    };
    return c;
  }

  // Tenant 1 signing in by client secret that expires at `expires`.
  void graphTenant(TimePoint expires, std::string defaultSender = "relay@firma.example") {
    model::Tenant t;
    t.Driver = "graph";
    t.TenantID = "contoso";
    t.ClientID = "app";
    t.AuthType = "secret";
    t.DefaultSender = std::move(defaultSender);
    // The secret is stored for tenant ID 1; the test relies on the first saved tenant in the fresh
    // store getting that ID, which the key notice.expiry.1 also assumes.
    ASSERT_TRUE(store().SaveTenant(Context(), t));
    ASSERT_TRUE(store().SetTenantSecret(Context(), 1, "geheim", expires));
  }

  // Reads every file in the pickup directory as one raw mail; order follows the directory
  // iteration.
  std::vector<std::string> mails() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(pickup.path())) {
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      out.push_back(s.str());
    }
    return out;
  }

  // Filters the memory sink's lines by substring; the sink keeps lines across table cases, so
  // callers compare counts before and after.
  std::vector<std::string> logLines(std::string_view needle) {
    std::vector<std::string> out;
    for (const auto& l : sink->lines())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
};

// Starting at 23:59:50 on 5 March, the first wait of 20 seconds puts the first pass at 00:00:10 on
// 6 March. From there to 26 March 12:00 is 20 days and about 12 hours, which gives the 20 days in
// the notice.
TEST_F(MonitorTest, StartJustBeforeMidnightReportsWithTheNextDay) {
  clock().Set(FromLocal(2026, 3, 5, 23, 59, 50));
  graphTenant(FromLocal(2026, 3, 26, 12, 0, 0));
  passesLeft = 2;  // the first pass and one hourly pass, then the timer ends the loop
  Monitor m(config());
  m.Run(Context());

  // The 20-second first wait, then an hourly wait, then a third wait the timer refuses. The second
  // pass on the same day sends nothing more, which the single log line and mail below confirm.
  EXPECT_EQ(waits, (std::vector<Duration>{20s, 1h, 1h}));
  // The stored notice date is the local date of the pass, the day after the start, not the date
  // the monitor was started.
  EXPECT_EQ(*store().KV(Context(), "notice.expiry.1"), "2026-03-06");
  const std::string text =
      "Postwerft: Das Client Secret läuft in 20 Tagen ab (26.03.2026). Bitte in der Postwerft-Konfiguration unter "
      "„Microsoft 365“ erneuern.";
  EXPECT_EQ(sys.lines, std::vector<std::string>{"W " + text});
  ASSERT_EQ(logLines("stufe=WARNUNG").size(), 1u);
  EXPECT_NE(logLines("stufe=WARNUNG")[0].find("meldung=\"" + text + "\""), std::string::npos);

  auto sent = mails();
  ASSERT_EQ(sent.size(), 1u);
  // The envelope and From use the tenant's default sender. The display name in AdminEmail is
  // dropped, leaving only the bare address in the envelope and To header. The Date is the pass
  // time in local time with its offset.
  EXPECT_EQ(sent[0],
            "X-Postwerft-Envelope-From: relay@firma.example\r\n"
            "X-Postwerft-Envelope-To: it@firma.example\r\n"
            "From: Postwerft <relay@firma.example>\r\n"
            "To: <it@firma.example>\r\n"
            "Subject: Postwerft: Zugangsdaten laufen ab\r\n"
            "Date: Fri, 06 Mar 2026 00:00:10 +0100\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: 8bit\r\n"
            "\r\n" +
                text + "\r\n\r\nServer: relay01\r\n");
}

// With no budget, the first 20-second wait is refused at once, so no pass runs: the notice key
// still reads empty and nothing reaches the system log.
TEST_F(MonitorTest, CancelledDuringTheFirstWaitRunsNoPass) {
  graphTenant(clock().Now() + 24h);
  passesLeft = 0;
  Monitor(config()).Run(Context());
  EXPECT_EQ(waits, std::vector<Duration>{20s});
  EXPECT_EQ(*store().KV(Context(), "notice.expiry.1"), "");
  EXPECT_TRUE(sys.lines.empty());
}

// Calls housekeeping directly instead of Run. Two calls an hour apart give one notice. A new
// Monitor later the same day stays silent because the date is kept in the store, not in the
// monitor.
TEST_F(MonitorTest, OncePerDayAlsoAfterARestart) {
  clock().Set(FromLocal(2026, 3, 5, 10, 0, 0));
  graphTenant(FromLocal(2026, 3, 25, 12, 0, 0));
  {
    Monitor m(config());
    m.housekeeping(Context());
    clock().Advance(1h);
    m.housekeeping(Context());
  }
  EXPECT_EQ(sys.lines.size(), 1u);
  EXPECT_EQ(mails().size(), 1u);

  clock().Advance(5h);
  Monitor(config()).housekeeping(Context());  // a restart on the same day
  EXPECT_EQ(sys.lines.size(), 1u);

  // The next day at 9:00, 25 March 12:00 is 19 days and 3 hours away, so a new notice reports 19
  // days.
  clock().Set(FromLocal(2026, 3, 6, 9, 0, 0));
  Monitor(config()).housekeeping(Context());
  ASSERT_EQ(sys.lines.size(), 2u);
  EXPECT_NE(sys.lines[1].find("läuft in 19 Tagen ab"), std::string::npos) << sys.lines[1];
  EXPECT_EQ(mails().size(), 2u);
}

// Each case runs checkExpiry once on a tenant built in memory and counts system log notices,
// pickup mails and new failure lines. A notice is written at or below the warning threshold (14
// days and 1 hour counts as 14), and also for an expired credential. No mail goes out when the
// credential is expired, the default sender is empty, mail is switched off or the sender fails. An
// smtp tenant gets nothing.
TEST_F(MonitorTest, WhoGetsToKnow) {
  const std::string failure = "stufe=FEHLER meldung=\"Benachrichtigung an Admin fehlgeschlagen\"";
  const std::string relay = "relay@firma.example";
  struct Case {
    const char* name;
    Duration left;
    int64_t warnDays;
    std::string defaultSender;
    bool notifyByMail, senderFails;
    std::string driver;
    size_t wantNotices, wantMails, wantFailures;
  } cases[] = {
      {"beyond the threshold", 20 * 24h + 1h, 14, relay, true, false, "graph", 0, 0, 0},
      {"at the threshold", 14 * 24h + 1h, 14, relay, true, false, "graph", 1, 1, 0},
      {"expired: no mail", -30h, 30, relay, true, false, "graph", 1, 0, 0},
      {"no default sender", 5 * 24h, 30, "", true, false, "graph", 1, 0, 0},
      {"mail switched off", 5 * 24h, 30, relay, false, false, "graph", 1, 0, 0},
      {"upstream broken", 5 * 24h, 30, relay, true, true, "graph", 1, 0, 1},
      {"smtp tenant", -30h, 30, relay, true, false, "smtp", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sys.lines.clear();
    // Recreating the pickup directory per case makes mails() count only this case's output.
    std::filesystem::remove_all(pickup.path());
    std::filesystem::create_directories(pickup.path());
    const size_t failuresBefore = logLines(failure).size();
    model::Tenant t;
    t.ID = 1;
    t.Driver = c.driver;
    t.AuthType = "secret";
    t.DefaultSender = c.defaultSender;
    t.CredentialExpires = clock().Now() + c.left;
    settings.ExpiryWarnDays = c.warnDays;
    settings.NotifyByMail = c.notifyByMail;
    senderFails = c.senderFails;
    // Clears the stored notice date, otherwise the once-per-day gate from an earlier case would
    // silence the later ones.
    ASSERT_TRUE(store().SetKV(Context(), "notice.expiry.1", ""));
    Monitor(config()).checkExpiry(Context(), t, settings);
    EXPECT_EQ(sys.lines.size(), c.wantNotices);
    EXPECT_EQ(mails().size(), c.wantMails);
    EXPECT_EQ(logLines(failure).size() - failuresBefore, c.wantFailures);
    // In every case with a notice, the stored date equals today's date, including the
    // sender-failure case.
    if (c.wantNotices == 1) {
      // Written before the notice, so a failed mail is not repeated today.
      EXPECT_EQ(*store().KV(Context(), "notice.expiry.1"), DateISO(clock().Now()));
    }
    // Only the expired case with a notice uses the wording for a credential that is already past.
    if (c.left < 0s && c.wantNotices == 1) {
      EXPECT_NE(sys.lines[0].find("Das Client Secret ist seit"), std::string::npos) << sys.lines[0];
      EXPECT_NE(sys.lines[0].find("abgelaufen. Mails können nicht mehr gesendet werden."), std::string::npos);
    }
  }
  // The last failure line comes from the upstream-broken case. It names the admin address as
  // configured, display name included, and the sender factory's error text.
  EXPECT_NE(logLines(failure).back().find("an=\"IT <it@firma.example>\" fehler=\"Der Versand ist gestört\""),
            std::string::npos)
      << logLines(failure).back();
}

// notify is called directly with CR LF in the admin address and then in the default sender. Each
// is refused before anything is written, and the sender error quotes the value with the line
// breaks escaped.
TEST_F(MonitorTest, NoticeRefusesLineBreaksFromUncheckedSettings) {
  // An import stores settings and tenant as they are.
  model::Tenant t;
  t.ID = 1;
  t.Driver = "graph";
  t.DefaultSender = "relay@firma.example";
  Monitor m(config());
  auto r = m.notify(Context(), t, "it@firma.example\r\nBcc: alle@firma.example", "s", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Admin-Adresse ungültig");
  t.DefaultSender = "relay@firma.example\r\nBcc: alle@firma.example";
  r = m.notify(Context(), t, "it@firma.example", "s", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Standard-Absender ungültig: \"relay@firma.example\\r\\nBcc: alle@firma.example\"");
  EXPECT_TRUE(mails().empty());
}

// With 7 days of retention, the two 8-day-old log entries are removed and their count is logged,
// while the new entry stays. The unknown sender survives the first pass and is gone only after the
// clock moves 31 days.
TEST_F(MonitorTest, HousekeepingPurgesOldRows) {
  clock().Set(FromLocal(2026, 3, 5, 10, 0, 0));
  settings.LogRetentionDays = 7;
  model::LogEntry old;
  // Eight days back, one day past the 7-day retention set above.
  old.Time = clock().Now() - 8 * 24h;
  old.Status = "sent";
  ASSERT_TRUE(store().AddLog(Context(), old));
  ASSERT_TRUE(store().AddLog(Context(), old));
  model::LogEntry fresh;
  fresh.Status = "sent";
  ASSERT_TRUE(store().AddLog(Context(), fresh));
  model::UnknownSender u;
  u.IP = "10.0.0.9";
  u.Reason = "test";
  ASSERT_TRUE(store().RecordUnknown(Context(), u));

  Monitor(config()).housekeeping(Context());
  auto line = logLines("Alte Protokolleinträge gelöscht");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_NE(line[0].find("anzahl=2 aufbewahrungTage=7"), std::string::npos) << line[0];
  EXPECT_EQ(store().LogEntries(Context(), {})->size(), 1u);
  EXPECT_EQ(store().UnknownSenders(Context())->size(), 1u);

  clock().Advance(31 * 24h);
  Monitor(config()).housekeeping(Context());
  EXPECT_EQ(store().UnknownSenders(Context())->size(), 0u);
  EXPECT_TRUE(sys.lines.empty());  // no tenant, nothing to report
}

}  // namespace
}  // namespace pw::service
