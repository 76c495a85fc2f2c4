// The wire form of the control records: key order, the keys left out when
// empty, lists written as null, and decoding as the clients send them.
#include "service/json.h"

#include <gtest/gtest.h>

#include "support/tz.h"

namespace pw::service {
namespace {

// Collects the object's keys in iteration order, so tests can check the order ToJson writes them
// and not just which keys are present.
std::vector<std::string> keys(const json::Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// A bare Status with only Version set fixes the base key order: listenerError, tenant and
// credentialDays are left out, while listeners and ports are written as null and warnings, recent
// and bans as empty array and empty object.
TEST(RecordJSON, StatusKeysAndOmissions) {
  testing::ScopedTZ tz("Europe/Berlin");
  Status s;
  s.Version = "0.9.2";
  json::Json bare = ToJson(s);
  EXPECT_EQ(keys(bare), (std::vector<std::string>{"version", "platform", "hostname", "startedAt", "listeners", "ports",
                                                  "tenantConfigured", "stats", "recent", "warnings", "tls", "logDir",
                                                  "dataDir", "serverIp", "bans"}));
  // Unset string lists come out as null rather than [], which separates them from warnings and
  // recent just below.
  EXPECT_TRUE(bare["listeners"].is_null());
  EXPECT_TRUE(bare["ports"].is_null());
  EXPECT_EQ(bare["warnings"], json::Json::array());
  EXPECT_EQ(bare["recent"], json::Json::array());
  EXPECT_EQ(bare["bans"], json::Json::object());

  s.Listeners = {"127.0.0.1:25"};
  s.Ports = {25};
  s.ListenerError = "belegt";
  s.Tenant = model::Tenant{};
  s.CredentialDays = 0;
  s.Warnings = {{"credential", "Das Zertifikat läuft in 0 Tagen ab (05.03.2026).", 0}, {"tenant", "x", 3}};
  s.Bans = {{"10.0.0.1", "2026-03-05T14:07:09+01:00"}};
  json::Json full = ToJson(s);
  EXPECT_EQ(keys(full),
            (std::vector<std::string>{"version", "platform", "hostname", "startedAt", "listeners", "ports",
                                      "listenerError", "tenant", "tenantConfigured", "stats", "recent", "warnings",
                                      "tls", "logDir", "dataDir", "credentialDays", "serverIp", "bans"}));
  EXPECT_EQ(full["credentialDays"], 0);
  EXPECT_EQ(json::Dump(full["warnings"]),
            R"([{"kind":"credential","message":"Das Zertifikat läuft in 0 Tagen ab (05.03.2026)."},)"
            R"({"kind":"tenant","message":"x","days":3}])");
  EXPECT_EQ(json::Dump(full["bans"]), R"({"10.0.0.1":"2026-03-05T14:07:09+01:00"})");

  // Round trip: decoding the full form and encoding it again must give the same text byte for
  // byte, so no key is lost, renamed or reordered.
  Status back;
  ASSERT_TRUE(FromJson(full, back, ""));
  EXPECT_EQ(json::Dump(ToJson(back)), json::Dump(full));
}

TEST(RecordJSON, SmallRecords) {
  // An empty request id drops the requestId key; the next line shows it appear once it is set.
  EXPECT_EQ(json::Dump(ToJson(TestResult{true, "ok", ""})), R"({"ok":true,"message":"ok"})");
  EXPECT_EQ(json::Dump(ToJson(TestResult{false, "nein", "r-1"})), R"({"ok":false,"message":"nein","requestId":"r-1"})");
  // The empty last field of Check is left out, so only four keys are written.
  EXPECT_EQ(json::Dump(ToJson(Check{"disk", "Speicherplatz", "ok", "1 GB", ""})),
            R"({"id":"disk","title":"Speicherplatz","status":"ok","message":"1 GB"})");

  DeviceDetails d;
  d.Device.ID = 4;
  d.ServerIP = "192.168.1.2";
  json::Json dj = ToJson(d);
  EXPECT_EQ(keys(dj).front(), "id");
  // Compares only the tail from "serverIp" on: with Ports unset, ports is written as null and
  // requireTls as false after the server address.
  EXPECT_EQ(json::Dump(dj).substr(json::Dump(dj).find("\"serverIp\"")),
            R"("serverIp":"192.168.1.2","ports":null,"requireTls":false})");
  d.Ports = {25, 587};
  DeviceDetails back;
  ASSERT_TRUE(FromJson(ToJson(d), back, ""));
  EXPECT_EQ(back.Device.ID, 4);
  EXPECT_EQ(back.Ports, (std::vector<int64_t>{25, 587}));
}

// The keys "Tenant" and "CLEARSMTPPASSWORD" are spelled differently from the encoder's own keys
// and still fill their fields, and the unknown key extra does not make decoding fail.
TEST(RecordJSON, TenantSaveAsClientsSendIt) {
  TenantSave t;
  ASSERT_TRUE(FromJson(json::Parse(R"({"Tenant":{"driver":"graph","tenantId":"x"},"clientSecret":"s",)"
                                   R"("secretExpires":"2026-06-01T00:00:00Z","CLEARSMTPPASSWORD":true,"extra":1})")
                           .value(),
                       t, ""));
  EXPECT_EQ(t.Tenant.Driver, "graph");
  EXPECT_EQ(t.Tenant.TenantID, "x");
  EXPECT_EQ(t.ClientSecret, "s");
  ASSERT_TRUE(t.SecretExpires);
  EXPECT_TRUE(t.ClearSMTPPassword);
  TenantSave empty;
  // An empty TenantSave writes only the tenant key; secret, expiry and the clear flag are left
  // out.
  EXPECT_EQ(keys(ToJson(empty)), std::vector<std::string>{"tenant"});

  AdoptRequest a;
  // A number where the ip string is expected makes FromJson report failure rather than fill a
  // default.
  auto bad = FromJson(json::Parse(R"({"ip":5})").value(), a, "");
  ASSERT_FALSE(bad);
}

}  // namespace
}  // namespace pw::service
