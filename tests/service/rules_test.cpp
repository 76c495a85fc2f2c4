// The control methods' rules that need no running service: settings and
// tenant validation, the adoption of unknown senders, the status warnings
// and the credential wording.
#include <gtest/gtest.h>

#include "base/text.h"
#include "service/api.h"
#include "service/changes.h"
#include "service/status.h"
#include "support/tz.h"

namespace pw::service {
namespace {

using namespace std::chrono_literals;

// Smallest settings that pass: the defaults with a single enabled listener on port 25, no bind
// address and no TLS requirement. Listener fields are port, bind address, RequireTLS and Enabled,
// as the later tests use them.
model::Settings validSettings() {
  model::Settings s = model::DefaultSettings();
  s.Listeners = {{25, "", false, true}};
  return s;
}

// validateSettings reports only the first rule that fails, and the table fixes their order.
// Listeners come first: a duplicate port counts only on the same bind address, port 0 fails even
// on a disabled listener, and the range is checked before the bind address. Retention comes next,
// with 1 to 3650 days allowed. Last, the admin must be a single address, though it may carry a
// display name. A network in CIDR form and an empty listener list are accepted.
TEST(ValidateSettings, RulesInOrder) {
  struct Case {
    const char* name;
    std::vector<model::Listener> listeners;
    int64_t retention;
    std::string admin;
    std::string want;  // empty: accepted
  } cases[] = {
      {"same port on another bind address", {{25, "", false, true}, {25, "10.0.0.5", false, true}}, 30, "", ""},
      {"same port twice unbound",
       {{587, "", false, true}, {587, "", true, false}},
       30,
       "",
       "Port 587 ist doppelt eingetragen"},
      {"port 0 even when disabled", {{0, "", false, false}}, 30, "", "ungültiger Port 0"},
      {"port above range", {{65536, "", false, true}}, 30, "", "ungültiger Port 65536"},
      {"port checked before the bind address", {{70000, "kaputt", false, true}}, 30, "", "ungültiger Port 70000"},
      {"bind address", {{25, "kaputt", false, true}}, 30, "", "Bind-Adresse ungültig: \"kaputt\""},
      {"bind network accepted", {{25, "10.0.0.0/8", false, true}}, 30, "", ""},
      {"no listener at all", {}, 30, "", ""},
      {"retention 0", {{25, "", false, true}}, 0, "", "Aufbewahrung muss zwischen 1 und 3650 Tagen liegen"},
      {"retention 3651", {{25, "", false, true}}, 3651, "", "Aufbewahrung muss zwischen 1 und 3650 Tagen liegen"},
      {"retention 3650", {{25, "", false, true}}, 3650, "", ""},
      {"listeners before retention", {{0, "", false, true}}, 0, "", "ungültiger Port 0"},
      {"admin with display name", {{25, "", false, true}}, 30, "IT <it@firma.example>", ""},
      {"admin without domain", {{25, "", false, true}}, 30, "it", "Admin-Adresse ungültig"},
      {"admin list", {{25, "", false, true}}, 30, "a@b.example, c@d.example", "Admin-Adresse ungültig"},
  };
  // Each case starts from the valid settings and overrides only listeners, retention and admin, so
  // the case names the only rule that can fail.
  for (const auto& c : cases) {
    model::Settings s = validSettings();
    s.Listeners = c.listeners;
    s.LogRetentionDays = c.retention;
    s.AdminEmail = c.admin;
    auto r = validateSettings(s);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
    }
  }
}

// validateSettings writes defaults into its argument for zero or negative values, for example
// MaxAttempts -1 becomes 8 and BanWindowMinutes -5 becomes 10. A positive value such as 3 is kept
// as given.
TEST(ValidateSettings, DefaultsForZeroOrNegative) {
  model::Settings s = validSettings();
  s.MaxAttempts = -1;
  s.BanMinutes = 0;
  s.BanMaxFailures = 0;
  s.BanWindowMinutes = -5;
  s.ExpiryWarnDays = 0;
  s.Listeners.clear();
  ASSERT_TRUE(validateSettings(s));
  EXPECT_EQ(s.MaxAttempts, 8);
  EXPECT_EQ(s.BanMinutes, 15);
  EXPECT_EQ(s.BanMaxFailures, 5);
  EXPECT_EQ(s.BanWindowMinutes, 10);
  EXPECT_EQ(s.ExpiryWarnDays, 30);
  EXPECT_TRUE(s.Listeners.empty());  // an empty list is not defaulted

  s.MaxAttempts = 3;
  ASSERT_TRUE(validateSettings(s));
  EXPECT_EQ(s.MaxAttempts, 3);
}

// restart says whether the fingerprint must differ. Host name, legacy TLS, thumbprint and any
// listener field change it; admin address and retention do not.
TEST(ListenerFingerprint, OnlyListenerSettingsCount) {
  const model::Settings base = validSettings();
  struct Case {
    const char* name;
    void (*change)(model::Settings&);
    bool restart;
  } cases[] = {
      {"admin address", [](model::Settings& s) { s.AdminEmail = "it@firma.example"; }, false},
      {"retention", [](model::Settings& s) { s.LogRetentionDays = 90; }, false},
      {"host name", [](model::Settings& s) { s.Hostname = "relay.firma.example"; }, true},
      {"legacy TLS", [](model::Settings& s) { s.LegacyTLS = !s.LegacyTLS; }, true},
      {"thumbprint", [](model::Settings& s) { s.TLSThumbprint = "AB"; }, true},
      {"listener flag", [](model::Settings& s) { s.Listeners[0].RequireTLS = true; }, true},
  };
  for (const auto& c : cases) {
    model::Settings changed = base;
    c.change(changed);
    EXPECT_EQ(listenerFingerprint(base) != listenerFingerprint(changed), c.restart) << c.name;
  }
}

model::Tenant smtpTenant(std::string host, int64_t port, std::string tls = "") {
  model::Tenant t;
  t.Driver = "smtp";
  t.SMTPHost = std::move(host);
  t.SMTPPort = port;
  t.SMTPTLS = std::move(tls);
  return t;
}

model::Tenant graphTenant(std::string defaultSender = "") {
  model::Tenant t;
  t.Driver = "graph";
  t.DefaultSender = std::move(defaultSender);
  return t;
}

// The stub self-check calls only localhost on port 25 a loop. " localhost " is still caught, so
// the host is trimmed before the check, and port 2525 is not a loop. The default sender error
// quotes the value already trimmed and lower-cased. A graph tenant passes without SMTP fields.
TEST(NormaliseTenant, ValidationTable) {
  const SelfCheck self = [](const std::string& host, int64_t port) { return host == "localhost" && port == 25; };
  struct Case {
    const char* name;
    model::Tenant tenant;
    std::string want;
  } cases[] = {
      {"smtp without host", smtpTenant("  ", 25), "Bitte den SMTP-Server eintragen"},
      {"smtp port", smtpTenant("mx", 70000), "ungültiger Port 70000 für den SMTP-Server"},
      {"smtp port 0", smtpTenant("mx", 0), "ungültiger Port 0 für den SMTP-Server"},
      {"smtp mode", smtpTenant("mx", 465, "ssl"), "unbekannte Verschlüsselung \"ssl\""},
      {"loop", smtpTenant(" localhost ", 25),
       "Der SMTP-Server zeigt auf Postwerft selbst – das würde eine Mail-Schleife erzeugen"},
      {"not a loop on another port", smtpTenant("localhost", 2525), ""},
      {"default sender", graphTenant(" Kein Absender "), "Standard-Absender ungültig: \"kein absender\""},
      {"graph needs no SMTP fields", graphTenant(), ""},
  };
  for (const auto& c : cases) {
    TenantSave req;
    req.Tenant = c.tenant;
    auto r = normaliseTenant(req, self);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
    }
  }
}

// normaliseTenant cleans in place. It forces the ID to 1 (7 becomes 1), trims host, tenant and
// client ID, lower-cases the default sender and sets the empty SMTP mode to auto. The senders are
// trimmed and lower-cased with blanks dropped, while order and duplicates are kept. A null
// self-check is accepted.
TEST(NormaliseTenant, CleansFieldsAndTakesSecretExpiry) {
  const TimePoint expires = FromUnixMillis(1773532800000);
  TenantSave req;
  req.Tenant.ID = 7;
  req.Tenant.Driver = "smtp";
  req.Tenant.SMTPHost = " mail.firma.example ";
  req.Tenant.SMTPPort = 587;
  req.Tenant.TenantID = " t ";
  req.Tenant.ClientID = "\tc\n";
  req.Tenant.DefaultSender = "  Scan@Firma.Example ";
  req.Tenant.Senders = {" A@Firma.example", "", "  ", "b@firma.example", "a@firma.example"};
  req.Tenant.AuthType = "secret";
  req.SecretExpires = expires;
  ASSERT_TRUE(normaliseTenant(req, nullptr));
  const auto& t = req.Tenant;
  EXPECT_EQ(t.ID, 1);
  EXPECT_EQ(t.SMTPHost, "mail.firma.example");
  EXPECT_EQ(t.SMTPTLS, "auto");
  EXPECT_EQ(t.TenantID, "t");
  EXPECT_EQ(t.ClientID, "c");
  EXPECT_EQ(t.DefaultSender, "scan@firma.example");
  EXPECT_EQ(t.Senders, (std::vector<std::string>{"a@firma.example", "b@firma.example", "a@firma.example"}));
  EXPECT_EQ(t.CredentialExpires, expires);

  // A certificate tenant keeps its own expiry whatever secret expiry is sent.
  TenantSave cert;
  cert.Tenant.AuthType = "certificate";
  cert.SecretExpires = expires;
  ASSERT_TRUE(normaliseTenant(cert, nullptr));
  // For a certificate tenant the sent secret expiry is not copied, and CredentialExpires stays
  // unset here.
  EXPECT_FALSE(cert.Tenant.CredentialExpires);
}

model::UnknownSender unknown(std::string username, std::string from) {
  model::UnknownSender u;
  u.Username = std::move(username);
  u.From = std::move(from);
  return u;
}

AdoptRequest adopt(std::string sender, std::string mode) {
  AdoptRequest r;
  r.Sender = std::move(sender);
  r.Mode = std::move(mode);
  return r;
}

// Sender choice runs in this order. A requested sender wins. Otherwise the envelope From is used
// when it has an @ and does not end in lower-case .local. Otherwise the login is used when it is
// an address. Otherwise the tenant default applies. Modes are case-sensitive. noauth allows
// sending without login. learn copies the login as username and opens learning for 168 hours, or
// fails when the device never logged in.
TEST(AdoptDevice, SenderDerivationAndModes) {
  const TimePoint now = FromUnixMillis(1772715600000);
  struct Case {
    const char* name;
    model::UnknownSender unknown;
    AdoptRequest req;
    // Trailing fields default to empty and false, so short rows describe plain adoption without
    // username, learning or error.
    std::string wantSender, wantUser = "", wantError = "";
    bool wantNoAuth = false, wantLearn = false;
  } cases[] = {
      {"envelope sender", unknown("x@y.example", "scan@firma.example"), adopt("", ""), "scan@firma.example"},
      {".local sender, no login: tenant default", unknown("", "scanner@drucker.local"), adopt("", ""),
       "default@firma.example"},
      {"no sender, plain login: tenant default", unknown("scanner", ""), adopt("", ""), "default@firma.example"},
      {"no sender, address login", unknown("geraet@firma.example", ""), adopt("", ""), "geraet@firma.example"},
      {"sender without @", unknown("geraet@firma.example", "root"), adopt("", ""), "geraet@firma.example"},
      {".LOCAL is no .local", unknown("", "a@b.LOCAL"), adopt("", ""), "a@b.LOCAL"},
      {"requested sender wins", unknown("", "scan@firma.example"), adopt("wahl@firma.example", ""),
       "wahl@firma.example"},
      {"mode new", unknown("", "a@firma.example"), adopt("", "new"), "a@firma.example"},
      {"mode noauth", unknown("", "a@firma.example"), adopt("", "noauth"), "a@firma.example", "", "", true},
      {"mode learn", unknown("geraet@firma.example", ""), adopt("", "learn"), "geraet@firma.example",
       "geraet@firma.example", "", false, true},
      {"learn without login", unknown("", "a@firma.example"), adopt("", "learn"), "", "",
       "Das Gerät hat keine Anmeldung versucht – bitte „Ohne Anmeldung“ oder „Neue Zugangsdaten“ wählen"},
      {"unknown mode", unknown("", "a@firma.example"), adopt("", "Learn"), "", "", "unbekannter Modus \"Learn\""},
  };
  // Taken by copy so IP, name and type can be filled in per case without changing the table.
  for (auto c : cases) {
    c.unknown.IP = "192.168.1.50";
    c.req.Name = "Drucker";
    c.req.Type = "mfp";
    auto d = adoptDevice(
        c.unknown, c.req, [] { return std::string("default@firma.example"); }, now);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(d) << c.name;
      EXPECT_EQ(d.error().Message(), c.wantError) << c.name;
      continue;
    }
    ASSERT_TRUE(d) << c.name << ": " << d.error().Message();
    EXPECT_EQ(d->AllowedSender, c.wantSender) << c.name;
    EXPECT_EQ(d->Username, c.wantUser) << c.name;
    EXPECT_EQ(d->AllowNoAuth, c.wantNoAuth) << c.name;
    EXPECT_EQ(d->LearnPasswordUntil.has_value(), c.wantLearn) << c.name;
    if (c.wantLearn) {
      EXPECT_EQ(*d->LearnPasswordUntil, now + 168h) << c.name;
    }
    // Whatever the mode, the device is limited to the unknown sender's IP, with domain sender
    // mode, reply-to-original and enabled set.
    EXPECT_EQ(d->AllowedNets, std::vector<std::string>{"192.168.1.50"}) << c.name;
    EXPECT_EQ(d->Name, "Drucker");
    EXPECT_EQ(d->Type, "mfp");
    EXPECT_EQ(d->SenderMode, "domain");
    EXPECT_TRUE(d->ReplyToOriginal);
    EXPECT_TRUE(d->Enabled);
  }
}

// The tenant default is read lazily, only when no sender can be derived from From or login. An
// empty default is passed through unchanged rather than rejected here.
TEST(AdoptDevice, TenantReadOnlyWhenNeeded) {
  int reads = 0;
  auto count = [&] {
    ++reads;
    return std::string();
  };
  model::UnknownSender u = unknown("", "a@firma.example");
  u.IP = "10.0.0.1";
  ASSERT_TRUE(adoptDevice(u, {}, count, TimePoint{}));
  EXPECT_EQ(reads, 0);
  u.From.clear();
  auto d = adoptDevice(u, {}, count, TimePoint{});
  ASSERT_TRUE(d);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(d->AllowedSender, "");  // the store decides whether that is valid
}

// Disabled listeners are skipped, and RequireTLS is true only when every enabled listener requires
// TLS. With no listeners it is true, and enabling port 25 without TLS turns it false.
TEST(ListenerPortsRule, EnabledOnlyAndTLSConjunction) {
  model::Settings s;
  EXPECT_EQ(listenerPorts(s).Ports, std::vector<int64_t>{});
  EXPECT_TRUE(listenerPorts(s).RequireTLS);
  s.Listeners = {{25, "", false, false}, {587, "", true, true}, {2525, "", true, true}};
  EXPECT_EQ(listenerPorts(s).Ports, (std::vector<int64_t>{587, 2525}));
  EXPECT_TRUE(listenerPorts(s).RequireTLS);
  s.Listeners[0].Enabled = true;
  EXPECT_EQ(listenerPorts(s).Ports, (std::vector<int64_t>{25, 587, 2525}));
  EXPECT_FALSE(listenerPorts(s).RequireTLS);
}

// Whole days are truncated toward zero: 36 hours gives 1, minus 12 hours gives 0, minus 30 hours
// gives -1 and 23 hours 59 minutes gives 0.
TEST(WholeDaysLeft, TruncatesTowardZero) {
  const TimePoint now = FromUnixMillis(1772715600000);
  struct Case {
    Duration until;
    int64_t want;
  } cases[] = {{36h, 1}, {-12h, 0}, {-30h, -1}, {24h, 1}, {23h + 59min, 0}, {10 * 24h + 1h, 10}, {-48h, -2}};
  for (const auto& c : cases) EXPECT_EQ(WholeDaysLeft(now, now + c.until), c.want) << DurationText(c.until);
}

// Pins the local zone and a fixed now of 5 March 9:00. graph builds a tenant that counts as
// configured, with IDs and a secret, given the auth type and expiry.
class StatusWarnings : public ::testing::Test {
 protected:
  testing::ScopedTZ tz{"Europe/Berlin"};
  const TimePoint now = FromLocal(2026, 3, 5, 9, 0, 0);

  static model::Tenant graph(std::string auth, TimePoint expires) {
    model::Tenant t;
    t.ID = 1;
    t.Driver = "graph";
    t.TenantID = "t";
    t.ClientID = "c";
    t.HasSecret = true;
    t.AuthType = std::move(auth);
    t.CredentialExpires = expires;
    return t;
  }
};

// Without a tenant there is one tenant warning and no credential days at all.
TEST_F(StatusWarnings, FreshInstallation) {
  Status s;
  addWarnings(s, now, 30);
  EXPECT_FALSE(s.TenantConfigured);
  ASSERT_EQ(s.Warnings.size(), 1u);
  EXPECT_EQ(s.Warnings[0].Kind, "tenant");
  EXPECT_EQ(s.Warnings[0].Message, "Der Versand (Microsoft 365 oder SMTP-Server) ist noch nicht eingerichtet.");
  EXPECT_FALSE(s.CredentialDays);
}

// A warning appears when the whole days left are at most warnDays, so 10 days warns at 10 but not
// at 5. CredentialDays is set either way. From 1 February 12:00 to 5 March 9:00 is 31 days and 21
// hours back, which gives -31. 18:00 the same day is 9 hours ahead, which gives 0 days.
TEST_F(StatusWarnings, CredentialDaysAndThreshold) {
  struct Case {
    const char* name;
    std::string auth;
    TimePoint expires;
    int64_t warnDays;
    int64_t wantDays;
    std::string wantMessage;  // empty: no warning
  } cases[] = {
      {"secret in 10 days", "secret", FromLocal(2026, 3, 15, 10, 0, 0), 30, 10,
       "Das Client Secret läuft in 10 Tagen ab (15.03.2026)."},
      {"secret beyond the threshold", "secret", FromLocal(2026, 3, 15, 10, 0, 0), 5, 10, ""},
      {"threshold reached exactly", "secret", FromLocal(2026, 3, 15, 10, 0, 0), 10, 10,
       "Das Client Secret läuft in 10 Tagen ab (15.03.2026)."},
      {"certificate expired", "certificate", FromLocal(2026, 2, 1, 12, 0, 0), 30, -31,
       "Das Zertifikat ist seit 01.02.2026 abgelaufen. Mails können nicht mehr gesendet werden."},
      {"later today", "certificate", FromLocal(2026, 3, 5, 18, 0, 0), 30, 0,
       "Das Zertifikat läuft in 0 Tagen ab (05.03.2026)."},
  };
  for (const auto& c : cases) {
    Status s;
    s.Tenant = graph(c.auth, c.expires);
    addWarnings(s, now, c.warnDays);
    EXPECT_TRUE(s.TenantConfigured) << c.name;
    ASSERT_TRUE(s.CredentialDays) << c.name;
    EXPECT_EQ(*s.CredentialDays, c.wantDays) << c.name;
    if (c.wantMessage.empty()) {
      EXPECT_TRUE(s.Warnings.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(s.Warnings.size(), 1u) << c.name;
    EXPECT_EQ(s.Warnings[0].Kind, "credential") << c.name;
    EXPECT_EQ(s.Warnings[0].Message, c.wantMessage) << c.name;
    EXPECT_EQ(s.Warnings[0].Days, c.wantDays) << c.name;
  }
}

// For smtp and pickup drivers a long-past expiry gives neither credential days nor a warning.
TEST_F(StatusWarnings, OtherDriversHaveNoCredentialWarning) {
  for (const char* driver : {"smtp", "pickup"}) {
    Status s;
    s.Tenant = graph("secret", now - 100h);
    s.Tenant->Driver = driver;
    s.Tenant->SMTPHost = "mx";
    s.Tenant->SMTPPort = 25;
    addWarnings(s, now, 30);
    EXPECT_FALSE(s.CredentialDays) << driver;
    EXPECT_TRUE(s.Warnings.empty()) << driver;
  }
}

// Warnings follow a fixed order: listener, credential, tenant, unknown, deadletter. A missing
// secret adds the tenant warning next to the credential warning for the expiry 2 days ahead, and
// the listener warning repeats ListenerError word for word.
TEST_F(StatusWarnings, AllInTheirOrder) {
  Status s;
  s.ListenerError = "listen tcp :25: address already in use";
  s.Tenant = graph("secret", now + 48h);
  s.Tenant->HasSecret = false;  // not configured any more
  s.Stats.Unknown = 3;
  s.Stats.DeadLetters = 2;
  addWarnings(s, now, 30);
  std::vector<std::string> kinds;
  for (const auto& w : s.Warnings) kinds.push_back(w.Kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"listener", "credential", "tenant", "unknown", "deadletter"}));
  EXPECT_EQ(s.Warnings[0].Message, s.ListenerError);
  EXPECT_EQ(s.Warnings[3].Message, "3 unbekannte(s) Gerät(e) versuchen, Mails zu senden.");
  EXPECT_EQ(s.Warnings[4].Message, "2 Mail(s) konnten nicht zugestellt werden und warten in der Warteschlange.");
}

// The test mail uses CR LF line ends, the sender with a fixed display name, and a Date in local
// time with its offset. testMailTarget picks its wording by driver: the SMTP host for smtp, the
// folder for pickup and the service name for graph.
TEST(TestMail, ExactMessage) {
  testing::ScopedTZ tz("Europe/Berlin");
  const TimePoint t = FromLocal(2026, 3, 5, 14, 7, 9);
  EXPECT_EQ(testMailText("scan@firma.example", "it@firma.example", t, "relay01"),
            "From: Postwerft <scan@firma.example>\r\n"
            "To: <it@firma.example>\r\n"
            "Subject: Postwerft Testmail\r\n"
            "Date: Thu, 05 Mar 2026 14:07:09 +0100\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: 8bit\r\n"
            "\r\n"
            "Diese Testmail wurde von Postwerft auf relay01 gesendet.\r\n"
            "Wenn sie angekommen ist, funktioniert der Versand über Microsoft 365.\r\n");
  EXPECT_EQ(testMailTarget(smtpTenant("mx.example", 25)), "den SMTP-Server mx.example");
  model::Tenant pickup;
  pickup.Driver = "pickup";
  EXPECT_EQ(testMailTarget(pickup), "den Pickup-Ordner");
  EXPECT_EQ(testMailTarget(graphTenant()), "Microsoft 365");
}

}  // namespace
}  // namespace pw::service
