/*
 * Tests the device part of the store. It covers ValidateDevice's rules, their order and the
 * defaults it fills in, the Slug and GeneratePassword helpers, and device creation, update,
 * reading, listing and deletion. The store tests run through StoreFixture, which provides a
 * database and a clock the tests advance. RawDb opens the same database file directly, so tests
 * can see what is really stored (passwords not in clear text), damage rows on purpose, and compare
 * snapshots taken before and after a failed call to prove it changed nothing.
 */
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>

#include "base/text.h"
#include "store/raw_db.h"
#include "store/store.h"
#include "support/store_fixture.h"

namespace pw::store {
namespace {

using testing::RawDb;
using testing::StoreFixture;

// A baseline that passes validation; type and sender mode are left unset for validation to fill.
model::Device Printer(std::string name = "Drucker Flur") {
  model::Device d;
  d.Name = std::move(name);
  d.AllowedSender = "scanner@firma.example";
  d.Enabled = true;
  return d;
}

TEST(ValidateDevice, RulesAndMessagesInOrder) {
  struct Case {
    const char* what;
    std::function<void(model::Device&)> edit;
    const char* error;  // nullptr: valid
    std::function<void(const model::Device&)> check;
  } cases[] = {
      {"blank name first",
       [](auto& d) {
         // A blank name together with an unknown type gives the name message, showing that the
         // name is checked first.
         d.Name = "  \t";
         d.Type = "kaputt";
       },
       "Name fehlt", nullptr},
      {"unknown type", [](auto& d) { d.Type = "drucker"; }, "unbekannter Gerätetyp \"drucker\"", nullptr},
      {"type is case-sensitive", [](auto& d) { d.Type = "MFP"; }, "unbekannter Gerätetyp \"MFP\"", nullptr},
      {"unknown mode", [](auto& d) { d.SenderMode = "Domain"; }, "unbekannter Absender-Modus \"Domain\"", nullptr},
      {"empty sender outside keep", [](auto& d) { d.AllowedSender = ""; }, "Absenderadresse ungültig: \"\"", nullptr},
      {"sender message shows the untrimmed text", [](auto& d) { d.AllowedSender = " kein-at "; },
       "Absenderadresse ungültig: \" kein-at \"", nullptr},
      {"two addresses", [](auto& d) { d.AllowedSender = "a@x.example, b@x.example"; },
       "Absenderadresse ungültig: \"a@x.example, b@x.example\"", nullptr},
      {"bad network",
       [](auto& d) {
         // The network message shows the entry trimmed, unlike the sender message, which keeps the
         // untrimmed text.
         d.AllowedNets = {"10.0.0.0/8", " 192.168.1.300 "};
       },
       "IP-Adresse/Netz ungültig: \"192.168.1.300\"", nullptr},
      {"no auth without networks",
       [](auto& d) {
         d.AllowNoAuth = true;
         // Blank entries count as no network at all.
         d.AllowedNets = {"", "  "};
       },
       "Anmeldung ohne Passwort erfordert mindestens eine erlaubte IP-Adresse", nullptr},
      {"defaults",
       [](auto& d) {
         // The name is trimmed, an empty type becomes mfp and an empty mode becomes domain; the
         // limits then take the mfp defaults.
         d.Name = "  Drucker Büro 2.OG ";
         d.Type = "";
         d.SenderMode = "";
       },
       nullptr,
       [](const model::Device& d) {
         EXPECT_EQ(d.Name, "Drucker Büro 2.OG");
         EXPECT_EQ(d.Type, "mfp");
         EXPECT_EQ(d.SenderMode, "domain");
         // 25 * 1048576 = 26214400 bytes, the mfp size limit.
         EXPECT_EQ(d.MaxMessageBytes, 25 * 1048576);
         EXPECT_EQ(d.RateLimitPerMin, 60);
         EXPECT_EQ(d.TenantID, 1);
       }},
      {"keep with blank sender",
       [](auto& d) {
         // Keep mode accepts a blank sender and stores it as empty.
         d.SenderMode = "keep";
         d.AllowedSender = "  ";
       },
       nullptr, [](const model::Device& d) { EXPECT_EQ(d.AllowedSender, ""); }},
      {"display name dropped, lower case", [](auto& d) { d.AllowedSender = " Scanner EG <Scan.EG@Firma.Example> "; },
       nullptr, [](const model::Device& d) { EXPECT_EQ(d.AllowedSender, "scan.eg@firma.example"); }},
      {"networks trimmed, empties dropped, form kept",
       [](auto& d) {
         d.AllowedNets = {" 192.168.1.20 ", "", "10.1.2.3/8"};
         // Allowing no-auth makes the network list mandatory, so this case also shows the list
         // counts as non-empty.
         d.AllowNoAuth = true;
       },
       nullptr,
       [](const model::Device& d) {
         EXPECT_EQ(d.AllowedNets, (std::vector<std::string>{"192.168.1.20", "10.1.2.3/8"}));
       }},
      {"ups limits", [](auto& d) { d.Type = "ups"; }, nullptr,
       [](const model::Device& d) {
         // ups defaults: 5242880 bytes (5 × 1048576) and 30 per minute.
         EXPECT_EQ(d.MaxMessageBytes, 5242880);
         EXPECT_EQ(d.RateLimitPerMin, 30);
       }},
      {"monitoring limits, negative counts as unset",
       [](auto& d) {
         d.Type = "monitoring";
         // -1 counts as unset, so the monitoring default of 10485760 bytes (10 × 1048576) applies.
         d.MaxMessageBytes = -1;
       },
       nullptr,
       [](const model::Device& d) {
         EXPECT_EQ(d.MaxMessageBytes, 10485760);
         EXPECT_EQ(d.RateLimitPerMin, 300);
       }},
      {"given limits and tenant kept",
       [](auto& d) {
         d.MaxMessageBytes = 1000;
         d.RateLimitPerMin = 7;
         // A negative tenant is kept as given, unlike a negative size limit.
         d.TenantID = -3;
       },
       nullptr,
       [](const model::Device& d) {
         EXPECT_EQ(d.MaxMessageBytes, 1000);
         EXPECT_EQ(d.RateLimitPerMin, 7);
         EXPECT_EQ(d.TenantID, -3);
       }},
  };
  for (const auto& c : cases) {
    model::Device d = Printer();
    c.edit(d);
    // ValidateDevice normalizes d in place, which is why check inspects d afterwards.
    auto r = ValidateDevice(d);
    if (c.error != nullptr) {
      // ASSERT ends the whole test at the first case that wrongly passes.
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().Message(), c.error) << c.what;
    } else {
      ASSERT_TRUE(r) << c.what << ": " << r.error().Message();
      c.check(d);
    }
  }
}

TEST(Slug, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  Drucker Büro 2.OG  ", "drucker-buero-2-og"},
      {"ÄÖÜ äöü ß", "aeoeue-aeoeue-ss"},
      {"Straße", "strasse"},
      {"éé", "geraet"},
      {"", "geraet"},
      {"---", "geraet"},
      {"--A..B--", "a-b"},
      {"Scanner (EG) / Nord", "scanner-eg-nord"},
      {"Caf\xc3\xa9 Bar", "caf-bar"},
      {"bad\xffutf8", "bad-utf8"},
      {"\xe2\x84\xaa"
       "elvin",
       "kelvin"},  // Kelvin sign lowers to an ASCII k
      {std::string(45, 'x'), std::string(40, 'x')},
      {std::string(39, 'x') + " yz", std::string(39, 'x') + "-"},  // the cut may leave a "-"
  };
  // Umlauts and ß are transliterated, letters with no transliteration and invalid bytes are
  // dropped, and runs of other characters collapse to one hyphen trimmed at both ends. An empty
  // result becomes "geraet". The 40-character cap is applied afterwards, so it can leave a
  // trailing hyphen.
  for (const auto& c : cases) EXPECT_EQ(Slug(c.in), c.want) << c.in;
}

TEST(GeneratePassword, PatternAlphabetAndSpread) {
  const std::regex pattern(
      "([A-HJ-NP-Z][a-km-np-z][2-9][a-km-np-z])-([A-HJ-NP-Z][a-km-np-z][2-9][a-km-np-z])-"
      "([A-HJ-NP-Z][a-km-np-z][2-9][a-km-np-z])");
  std::set<char> firsts, digits;
  std::set<std::string> seen;
  for (int i = 0; i < 1500; ++i) {
    std::string pw = GeneratePassword();
    ASSERT_EQ(pw.size(), 14u);
    ASSERT_TRUE(std::regex_match(pw, pattern)) << pw;
    firsts.insert(pw[0]);
    // Index 7 is the digit of the second group (group one is 0–3, a hyphen sits at 4, group two is
    // 5–8).
    digits.insert(pw[7]);
    seen.insert(pw);
  }
  // Every letter and digit shows up: no value of the alphabets is unreachable.
  EXPECT_EQ(firsts.size(), 24u);
  EXPECT_EQ(digits.size(), 8u);
  // No password repeats across the 1500 draws.
  EXPECT_EQ(seen.size(), 1500u);
}

TEST_F(StoreFixture, CreateDeviceGeneratesNamesAndPasswordsAndProtectsThem) {
  Context ctx;
  // The untrimmed name of a is slugged to drucker-buero-2-og; b slugs to the same value and gets
  // -2 appended.
  auto a = store().CreateDevice(ctx, Printer("  Drucker Büro 2.OG "));
  ASSERT_TRUE(a) << a.error().Message();
  auto b = store().CreateDevice(ctx, Printer("Drucker Büro 2.OG"));
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(a->Name, "Drucker Büro 2.OG");
  EXPECT_EQ(a->Username, "drucker-buero-2-og");
  EXPECT_EQ(b->Username, "drucker-buero-2-og-2");
  EXPECT_NE(a->ID, b->ID);
  EXPECT_EQ(a->Password.size(), 14u);
  // Stored at millisecond precision, so the expected time is the clock truncated to milliseconds.
  EXPECT_EQ(a->CreatedAt, FromUnixMillis(UnixMillis(clock().Now())));

  // Stored only protected; the clear value comes back through DevicePassword.
  RawDb raw(dbPath());
  std::string blob = raw.Text("SELECT password_enc FROM devices WHERE id=" + std::to_string(a->ID));
  // The stored blob must not contain the clear password.
  EXPECT_EQ(blob.find(a->Password), std::string::npos);
  EXPECT_EQ(*store().DevicePassword(ctx, a->ID), a->Password);

  auto read = store().Device(ctx, a->ID);
  ASSERT_TRUE(read);
  // Reads never return the password.
  EXPECT_EQ(read->Password, "");
  EXPECT_EQ(read->Username, a->Username);
  EXPECT_EQ(read->CreatedAt, a->CreatedAt);
  EXPECT_FALSE(read->LearnPasswordUntil.has_value());

  // A given user name and password are stored as given.
  model::Device c = Printer("Kamera");
  // A given user name keeps its case.
  c.Username = "Cam.01";
  c.Password = "geheim";
  auto created = store().CreateDevice(ctx, c);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->Username, "Cam.01");
  EXPECT_TRUE(store().CheckDevicePassword(ctx, created->ID, "geheim"));
}

TEST_F(StoreFixture, TakenUserNameIsRefusedWithoutCaseAndChangesNothing) {
  Context ctx;
  model::Device first = Printer();
  first.Username = "drucker";
  ASSERT_TRUE(store().CreateDevice(ctx, first));
  model::Device second = Printer("Anderer");
  second.Username = "Drucker";
  auto r = store().CreateDevice(ctx, second);
  ASSERT_FALSE(r);
  // Uniqueness ignores case; the message quotes the name as it was requested.
  EXPECT_EQ(r.error().Message(), "Benutzername \"Drucker\" ist bereits vergeben");

  auto found = store().DeviceByUsername(ctx, "DRUCKER");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Name, "Drucker Flur");
  // Lookup ignores case but needs the whole name, so the prefix drucke is not found.
  EXPECT_TRUE(store().DeviceByUsername(ctx, "drucke").error().Is(ErrNotFound));

  // Updating another device to the taken name fails the same way.
  auto other = store().CreateDevice(ctx, Printer("Scanner"));
  ASSERT_TRUE(other);
  other->Username = "DRUCKER";
  // An empty password in an update keeps the stored one.
  other->Password.clear();
  auto u = store().UpdateDevice(ctx, *other);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Message(), "Benutzername \"DRUCKER\" ist bereits vergeben");
  RawDb raw(dbPath());
  // Still two rows: neither the failed create nor the failed update changed anything.
  EXPECT_EQ(raw.Int("SELECT count(*) FROM devices"), 2);
}

TEST_F(StoreFixture, UserNamesRunOutAfter999) {
  RawDb raw(dbPath());
  std::string sql = "BEGIN;";
  for (int i = 1; i <= 999; ++i) {
    // Fills x, x-2 … x-999 directly; Printer("X") slugs to x, so every one of these candidates is
    // already taken.
    std::string name = i == 1 ? "x" : "x-" + std::to_string(i);
    sql +=
        "INSERT INTO devices(name,type,username,allowed_sender,max_bytes,rate_limit,created_at,updated_at) "
        "VALUES('x','mfp','" +
        name + "','a@b.c',1,1,0,0);";
  }
  // Exec returns an empty string on success.
  ASSERT_EQ(raw.Exec(sql + "COMMIT;"), "");
  auto r = store().CreateDevice(Context(), Printer("X"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "kein freier Benutzername gefunden");
}

TEST_F(StoreFixture, FailedValidationChangesNothing) {
  Context ctx;
  auto d = store().CreateDevice(ctx, Printer());
  ASSERT_TRUE(d);
  RawDb raw(dbPath());
  // Snapshot of every column an update or insert would touch, including the password blob.
  const std::string before =
      raw.Text("SELECT group_concat(name||updated_at||allowed_nets||hex(password_enc)) FROM devices");

  model::Device bad = Printer("Neu");
  bad.AllowedNets = {"drucker"};
  auto c = store().CreateDevice(ctx, bad);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "IP-Adresse/Netz ungültig: \"drucker\"");

  // The clock is advanced so that a partly applied update would show in updated_at.
  clock().Advance(std::chrono::minutes(1));
  model::Device change = *d;
  change.Name = "Umbenannt";
  change.Password = "neu";
  // An unknown mode; the name and password changes in the same call must not be stored either.
  change.SenderMode = "frei";
  auto u = store().UpdateDevice(ctx, change);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Message(), "unbekannter Absender-Modus \"frei\"");

  EXPECT_EQ(raw.Int("SELECT count(*) FROM devices"), 1);
  EXPECT_EQ(raw.Text("SELECT group_concat(name||updated_at||allowed_nets||hex(password_enc)) FROM devices"), before);
}

TEST_F(StoreFixture, UpdateDeviceKeepsCreationPasswordAndLearnMode) {
  Context ctx;
  model::Device d = Printer();
  d.LearnPasswordUntil = clock().Now() + std::chrono::hours(24 * 7);
  auto created = store().CreateDevice(ctx, d);
  ASSERT_TRUE(created);
  const std::string pw = created->Password;

  // The clock is advanced so that UpdatedAt can differ from CreatedAt.
  clock().Advance(std::chrono::hours(1));
  model::Device change = *created;
  change.Password.clear();
  change.Name = "Drucker Keller";
  change.AllowedNets = {"192.168.5.0/24"};
  change.AllowNoAuth = true;
  ASSERT_TRUE(store().UpdateDevice(ctx, change));
  auto read = store().Device(ctx, created->ID);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Name, "Drucker Keller");
  EXPECT_EQ(read->AllowedNets, std::vector<std::string>{"192.168.5.0/24"});
  EXPECT_TRUE(read->AllowNoAuth);
  EXPECT_EQ(read->CreatedAt, created->CreatedAt);
  EXPECT_EQ(read->UpdatedAt, FromUnixMillis(UnixMillis(clock().Now())));
  // The learn deadline also comes back at millisecond precision.
  EXPECT_EQ(read->LearnPasswordUntil, FromUnixMillis(UnixMillis(*d.LearnPasswordUntil)));
  EXPECT_EQ(*store().DevicePassword(ctx, created->ID), pw);

  // A password in the update replaces the stored one; learn mode stays.
  change.Password = "Neu-Pass-1";
  ASSERT_TRUE(store().UpdateDevice(ctx, change));
  EXPECT_EQ(*store().DevicePassword(ctx, created->ID), "Neu-Pass-1");
  EXPECT_TRUE(store().Device(ctx, created->ID)->LearnPasswordUntil.has_value());

  // Learning ends learn mode; setting a password does not start or end it.
  ASSERT_TRUE(store().LearnDevicePassword(ctx, created->ID, "vom-geraet"));
  EXPECT_FALSE(store().Device(ctx, created->ID)->LearnPasswordUntil.has_value());
  EXPECT_TRUE(store().CheckDevicePassword(ctx, created->ID, "vom-geraet"));
  ASSERT_TRUE(store().SetDevicePassword(ctx, created->ID, "reset"));
  EXPECT_TRUE(store().CheckDevicePassword(ctx, created->ID, "reset"));

  // Unknown ID: not found, and no password is written anywhere.
  RawDb raw(dbPath());
  const std::string before = raw.Text("SELECT group_concat(hex(password_enc)) FROM devices");
  // An unknown ID; the password blobs must stay exactly as before.
  change.ID = 999;
  change.Password = "x";
  auto u = store().UpdateDevice(ctx, change);
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().Is(ErrNotFound));
  EXPECT_EQ(raw.Text("SELECT group_concat(hex(password_enc)) FROM devices"), before);
  // Setting, learning and deleting an unknown ID all report ErrNotFound.
  for (auto r : {store().SetDevicePassword(ctx, 999, "x"), store().LearnDevicePassword(ctx, 999, "x"),
                 store().DeleteDevice(ctx, 999)})
    EXPECT_TRUE(!r && r.error().Is(ErrNotFound));
}

TEST_F(StoreFixture, CheckDevicePassword) {
  Context ctx;
  model::Device d = Printer();
  d.Password = "Kd7m-Ra3x-Pw9e";
  auto created = store().CreateDevice(ctx, d);
  ASSERT_TRUE(created);
  auto empty = store().CreateDevice(ctx, Printer("Leer"));
  ASSERT_TRUE(empty);
  RawDb raw(dbPath());
  // A NULL blob simulates a device without a stored password.
  ASSERT_EQ(raw.Exec("UPDATE devices SET password_enc=NULL WHERE id=" + std::to_string(empty->ID)), "");

  struct Case {
    int64_t id;
    std::string presented;
    bool want;
  } cases[] = {
      {created->ID, "Kd7m-Ra3x-Pw9e", true},
      {created->ID, "kd7m-ra3x-pw9e", false},
      {created->ID, "Kd7m-Ra3x-Pw9", false},
      {created->ID, "Kd7m-Ra3x-Pw9e ", false},
      {created->ID, "", false},
      {empty->ID, "", false},
      {empty->ID, "irgendwas", false},
      {12345, "Kd7m-Ra3x-Pw9e", false},
  };
  // Only an exact match passes: a different case, a shortened value, a trailing space or an empty
  // string fails. A NULL password never matches, even an empty one, and an unknown ID gives false
  // rather than an error.
  for (const auto& c : cases) EXPECT_EQ(store().CheckDevicePassword(ctx, c.id, c.presented), c.want) << c.presented;
}

TEST_F(StoreFixture, DevicesAreListedByNameAndDamagedRowsStayReadable) {
  Context ctx;
  for (const char* name : {"beta", "Alpha", "gamma", "Beta"}) ASSERT_TRUE(store().CreateDevice(ctx, Printer(name)));
  auto all = store().Devices(ctx);
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  for (const auto& d : *all) names.push_back(d.Name);
  // Sorted without regard to case, with beta before Beta.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "Beta", "gamma"}));

  // Another machine's blob and a broken network list: the device still reads.
  const int64_t id = all->front().ID;
  RawDb raw(dbPath());
  ASSERT_EQ(
      raw.Exec("UPDATE devices SET allowed_nets='kein json', password_enc=x'01020304' WHERE id=" + std::to_string(id)),
      "");
  auto d = store().Device(ctx, id);
  ASSERT_TRUE(d);
  // A broken network list reads as empty instead of failing the whole device.
  EXPECT_TRUE(d->AllowedNets.empty());
  ASSERT_TRUE(store().Devices(ctx));
  auto pw = store().DevicePassword(ctx, id);
  ASSERT_FALSE(pw);
  // Decryption failure surfaces as secret::ErrDecrypt from DevicePassword; CheckDevicePassword
  // simply answers false.
  EXPECT_TRUE(pw.error().Is(secret::ErrDecrypt));
  EXPECT_FALSE(store().CheckDevicePassword(ctx, id, ""));
  EXPECT_TRUE(store().DevicePassword(ctx, 999).error().Is(ErrNotFound));
}

TEST_F(StoreFixture, DeleteDeviceLeavesLogAndQueue) {
  Context ctx;
  auto d = store().CreateDevice(ctx, Printer());
  ASSERT_TRUE(d);
  // One queued message referring to the device, which also leaves one log entry.
  ASSERT_TRUE(store().Enqueue(ctx, {d->ID, d->Name, 1, "10.0.0.1", "a@b.c", {"x@y.z"}, "s", 1, "/spool/1.eml"}));
  ASSERT_TRUE(store().DeleteDevice(ctx, d->ID));
  EXPECT_TRUE(store().Device(ctx, d->ID).error().Is(ErrNotFound));
  // The queue item and log entry survive the device's deletion.
  EXPECT_EQ(store().QueueItems(ctx)->size(), 1u);
  EXPECT_EQ(store().LogEntries(ctx, {})->size(), 1u);
}

}  // namespace
}  // namespace pw::store
