/*
 * Checks the JSON form of the model types: exact key spelling and order, which keys are left out
 * while empty or unset, that a queue item's file path never appears, and that decoding writes only
 * the keys present onto whatever the target already holds. It also pins the default settings, the
 * device-type preset table and the rules Configured applies for each tenant driver.
 */
#include "model/json.h"

#include <gtest/gtest.h>

#include "support/tz.h"

namespace pw::model {
namespace {

TEST(Model, DeviceOmitsEmptyPasswordAndAbsentLearnTime) {
  // Fixes the time zone so the local time below always encodes with the same offset; the expected
  // strings depend on it.
  testing::ScopedTZ tz("Europe/Berlin");
  Device d;
  d.ID = 3;
  d.Name = "Drucker";
  // 09:15:02 local in Berlin in March is standard time, so it prints with +01:00.
  d.CreatedAt = FromLocal(2025, 3, 4, 9, 15, 2);
  d.UpdatedAt = d.CreatedAt;
  // With Password empty and LearnPasswordUntil unset, neither key appears, while every other field
  // is written even at its zero value.
  EXPECT_EQ(json::EncodeText(d),
            R"({"id":3,"tenantId":0,"name":"Drucker","type":"","username":"","allowedNets":[],"allowNoAuth":false,)"
            R"("allowedSender":"","senderMode":"","replyToOriginal":false,"maxMessageBytes":0,"rateLimitPerMin":0,)"
            R"("enabled":false,"createdAt":"2025-03-04T09:15:02+01:00","updatedAt":"2025-03-04T09:15:02+01:00"})");
  // Once set, each omitted key shows up in a fixed slot: password right after username,
  // learnPasswordUntil between enabled and createdAt.
  d.Password = "geheim";
  d.LearnPasswordUntil = d.CreatedAt;
  std::string text = json::EncodeText(d);
  EXPECT_NE(text.find(R"("username":"","password":"geheim","allowedNets")"), std::string::npos);
  EXPECT_NE(text.find(R"("enabled":false,"learnPasswordUntil":"2025-03-04T09:15:02+01:00","createdAt")"),
            std::string::npos);
}

TEST(Model, QueueItemNeverCarriesPath) {
  QueueItem q;
  q.Path = "/var/lib/postwerft/queue/x.eml";
  std::string text = json::EncodeText(q);
  // Checking both the key and the directory prefix catches the path even if it leaked under
  // another key.
  EXPECT_EQ(text.find("path"), std::string::npos);
  EXPECT_EQ(text.find("/var/lib"), std::string::npos);
}

TEST(Model, TenantKeysAndOmissions) {
  Tenant t;
  t.Senders = {"a@b.de"};
  // Tenant credentials appear only as the hasSecret, hasCertificate and hasSmtpPassword flags,
  // never as values.
  EXPECT_EQ(json::EncodeText(t),
            R"({"id":0,"name":"","driver":"","tenantId":"","clientId":"","authType":"","defaultSender":"",)"
            R"("senders":["a@b.de"],"pickupDir":"","hasSecret":false,"hasCertificate":false,"smtpHost":"",)"
            R"("smtpPort":0,"smtpTls":"","smtpUsername":"","smtpSkipVerify":false,"hasSmtpPassword":false})");
}

TEST(Model, DefaultSettingsAreFreshAndComplete) {
  Settings a = DefaultSettings();
  Settings b = DefaultSettings();
  // Changing one result must not touch another, so each DefaultSettings call yields its own
  // listeners.
  a.Listeners[0].Port = 2525;
  EXPECT_EQ(b.Listeners[0].Port, 25);
  EXPECT_EQ(json::EncodeText(b),
            R"({"listeners":[{"port":25,"bindAddress":"","requireTls":false,"enabled":true},)"
            R"({"port":587,"bindAddress":"","requireTls":false,"enabled":true}],"hostname":"","deviceAddress":"",)"
            R"("tlsThumbprint":"","legacyTls":true,"logRetentionDays":30,"adminEmail":"","notifyByMail":false,)"
            R"("banMaxFailures":5,"banWindowMinutes":10,"banMinutes":15,"maxAttempts":8,"expiryWarnDays":30,)"
            R"("updateCheckOff":false})");
}

TEST(Model, DecodeOntoDefaults) {
  Listener l;
  // Keys absent from the text leave fields untouched, so a default-constructed Listener keeps
  // Enabled false.
  ASSERT_TRUE(json::DecodeText(R"({"port":2525})", l));
  EXPECT_EQ(l.Port, 2525);
  EXPECT_EQ(l.BindAddress, "");
  EXPECT_FALSE(l.RequireTLS);
  EXPECT_FALSE(l.Enabled);

  Settings s = DefaultSettings();
  // HostName in another case still sets Hostname, the listeners array replaces both defaults
  // wholesale, and MaxAttempts, not in the text, keeps its default 8.
  ASSERT_TRUE(json::DecodeText(R"({"HostName":"relay","listeners":[{"port":2525,"enabled":true}]})", s));
  EXPECT_EQ(s.Hostname, "relay");
  ASSERT_EQ(s.Listeners.size(), 1u);
  EXPECT_EQ(s.Listeners[0].Port, 2525);
  EXPECT_EQ(s.MaxAttempts, 8);
}

TEST(Model, DeviceTypeTable) {
  EXPECT_EQ(DeviceTypeNames().size(), 12u);
  auto ups = DeviceTypes("ups");
  ASSERT_TRUE(ups.has_value());
  EXPECT_EQ(ups->MaxMessageMB, 5);
  EXPECT_EQ(ups->RateLimitPerMin, 30);
  EXPECT_EQ(DeviceTypes("monitoring")->RateLimitPerMin, 300);
  // Lookup is case-sensitive, and an empty name has no entry.
  EXPECT_FALSE(DeviceTypes("MFP").has_value());
  EXPECT_FALSE(DeviceTypes("").has_value());
}

TEST(Model, Configured) {
  struct Case {
    const char* name;
    Tenant t;
    bool want;
  };
  // Builds a graph tenant with its identifiers filled in, so only the two credential flags decide
  // each case.
  auto graph = [](bool secret, bool cert) {
    Tenant t;
    t.Driver = "graph";
    t.TenantID = "contoso.example";
    t.ClientID = "c1";
    t.HasSecret = secret;
    t.HasCertificate = cert;
    return t;
  };
  Tenant smtpNoPort;
  smtpNoPort.Driver = "smtp";
  smtpNoPort.SMTPHost = "mail.example";
  Tenant smtpOk = smtpNoPort;
  smtpOk.SMTPPort = 25;
  Tenant pickup;
  pickup.Driver = "pickup";
  Tenant unknownDriver = graph(true, false);
  // An empty driver falls back to the graph rules, so with a secret it counts as configured.
  unknownDriver.Driver = "";
  Case cases[] = {
      {"graph with certificate", graph(false, true), true},
      {"graph with secret", graph(true, false), true},
      {"graph without credential", graph(false, false), false},
      {"smtp port 0", smtpNoPort, false},
      {"smtp complete", smtpOk, true},
      {"pickup always", pickup, true},
      {"other driver treated as graph", unknownDriver, true},
  };
  for (const auto& c : cases) EXPECT_EQ(Configured(&c.t), c.want) << c.name;
  // A null tenant is never configured.
  EXPECT_FALSE(Configured(nullptr));
}

}  // namespace
}  // namespace pw::model
