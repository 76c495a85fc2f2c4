/*
 * Exercises the store against its real SQLite file. A fresh database gets its tables, its indexes,
 * the added tenant and device columns and WAL journal mode, and reopening leaves the schema
 * version unchanged. A database built from an older schema script is migrated in place without
 * losing rows, and a file of junk fails to open with SQLite's own message. Settings are read from
 * the "settings" key as a JSON document whose missing fields fall back to defaults, and saving
 * writes the whole document back. Key-value pairs upsert, and a cancelled context or a closed
 * store refuses work.
 */
#include "store/store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "model/json.h"
#include "store/raw_db.h"
#include "support/store_fixture.h"

namespace pw::store {
namespace {

using testing::StoreFixture;

using testing::RawDb;

TEST_F(StoreFixture, NewDatabaseGetsSchemaMigrationsAndPragmas) {
  RawDb raw(dbPath());
  std::string objects;
  // Objects are listed in sqlite_master rowid order, so the expected string also pins their
  // creation order; names starting with sqlite_ (such as automatic indexes) are left out.
  auto stmt =
      Prepare(raw.db, "SELECT type || ':' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid");
  while (*stmt->Step()) objects += stmt->Text(0) + " ";
  EXPECT_EQ(objects,
            "table:kv table:tenants table:devices table:maillog index:maillog_time table:queue index:queue_next "
            "table:unknown_senders ");
  for (const char* col :
       {"smtp_host", "smtp_port", "smtp_tls", "smtp_username", "smtp_skip_verify", "smtp_password_enc"})
    EXPECT_EQ(raw.Int(std::string("SELECT count(*) FROM pragma_table_info('tenants') WHERE name='") + col + "'"), 1)
        << col;
  EXPECT_EQ(raw.Int("SELECT count(*) FROM pragma_table_info('devices') WHERE name='learn_until'"), 1);
  EXPECT_EQ(raw.Text("PRAGMA journal_mode"), "wal");

  // Opening again changes nothing in the schema.
  int64_t version = raw.Int("PRAGMA schema_version");
  // Reopen runs the open path and migrations again; SQLite bumps schema_version on every schema
  // change, so an equal value shows that no DDL ran.
  Reopen();
  EXPECT_EQ(raw.Int("PRAGMA schema_version"), version);
}

class OldDatabase : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

TEST_F(OldDatabase, IsMigratedInPlaceWithRowsIntact) {
  std::string path = dir_ / "postwerft.db";
  {
    // The script builds the older schema and its rows through a raw handle, which is closed at the
    // end of the block, before Store::Open touches the file.
    std::ifstream in(std::string(PW_TEST_FIXTURES) + "/schema_before_smtp_relay.sql");
    std::stringstream sql;
    sql << in.rdbuf();
    RawDb raw(path);
    ASSERT_TRUE(ExecScript(raw.db, sql.str()));
  }
  auto store = Store::Open(path, testing::TestProtector());
  ASSERT_TRUE(store) << store.error().Message();
  RawDb raw(path);
  // With ||, a single NULL part makes the whole string NULL, so this text also shows that the
  // migrated columns hold empty strings, port 25, "auto" and 0 rather than NULL, except the
  // password, which is wrapped in ifnull.
  EXPECT_EQ(raw.Text("SELECT name || '|' || tenant_id || '|' || smtp_host || '|' || smtp_port || '|' || smtp_tls || "
                     "'|' || smtp_username || '|' || smtp_skip_verify || '|' || ifnull(smtp_password_enc, 'NULL') "
                     "FROM tenants WHERE id=1"),
            "Firma|firma.example||25|auto||0|NULL");
  EXPECT_EQ(raw.Text("SELECT name || '|' || ifnull(learn_until, 'NULL') FROM devices WHERE id=7"), "Drucker Flur|NULL");
  auto settings = (*store)->Settings(Context());
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->Hostname, "relay.example");
  EXPECT_EQ(settings->Listeners.size(), 2u);
}

TEST_F(OldDatabase, FileThatIsNotADatabaseFailsToOpen) {
  std::string path = dir_ / "postwerft.db";
  // 4096 bytes of 'x' fail SQLite's header check, and Open passes that error message through
  // unchanged.
  std::ofstream(path) << std::string(4096, 'x');
  auto store = Store::Open(path, testing::TestProtector());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().Message(), "file is not a database");
}

TEST_F(StoreFixture, SettingsDefaultsAndPartialDocuments) {
  Context ctx;
  auto defaults = store().Settings(ctx);
  ASSERT_TRUE(defaults);
  // With no settings key stored, Settings returns exactly the defaults, compared through their
  // JSON encoding.
  EXPECT_EQ(json::EncodeText(*defaults), json::EncodeText(model::DefaultSettings()));

  struct Case {
    const char* doc;
    std::function<void(const model::Settings&)> check;
  } cases[] = {
      {R"({"hostname":"relay"})",
       [](const model::Settings& s) {
         EXPECT_EQ(s.Hostname, "relay");
         ASSERT_EQ(s.Listeners.size(), 2u);
         EXPECT_EQ(s.Listeners[1].Port, 587);
         EXPECT_EQ(s.BanMinutes, 15);
       }},
      {R"({"listeners":[]})", [](const model::Settings& s) { EXPECT_TRUE(s.Listeners.empty()); }},
      {R"({"maxAttempts":0,"legacyTls":false})",
       [](const model::Settings& s) {
         EXPECT_EQ(s.MaxAttempts, 0);
         EXPECT_FALSE(s.LegacyTLS);
       }},
  };
  // Each document is stored raw under "settings". Fields it omits keep their defaults, as the
  // first case shows with listener port 587 and 15 ban minutes, while explicit empty, zero or
  // false values override the defaults.
  for (const auto& c : cases) {
    ASSERT_TRUE(store().SetKV(ctx, "settings", c.doc));
    auto s = store().Settings(ctx);
    ASSERT_TRUE(s) << c.doc;
    c.check(*s);
  }

  // A value that is not JSON makes Settings fail instead of falling back to the defaults.
  ASSERT_TRUE(store().SetKV(ctx, "settings", "kein json"));
  EXPECT_FALSE(store().Settings(ctx).has_value());
}

TEST_F(StoreFixture, SaveSettingsWritesTheWholeDocument) {
  Context ctx;
  model::Settings s = model::DefaultSettings();
  s.Hostname = "relay";
  s.Listeners.pop_back();
  ASSERT_TRUE(store().SaveSettings(ctx, s));
  // SaveSettings stores the exact encoding of the whole struct, including the shortened listener
  // list, not only the fields that differ from the defaults.
  EXPECT_EQ(*store().KV(ctx, "settings"), json::EncodeText(s));
  auto back = store().Settings(ctx);
  EXPECT_EQ(json::EncodeText(*back), json::EncodeText(s));
}

TEST_F(StoreFixture, KeyValuePairs) {
  Context ctx;
  // A missing key reads as an empty string, not as an error.
  EXPECT_EQ(*store().KV(ctx, "notice.expiry.1"), "");
  ASSERT_TRUE(store().SetKV(ctx, "notice.expiry.1", "2026-03-05"));
  ASSERT_TRUE(store().SetKV(ctx, "notice.expiry.1", "2026-03-06"));
  EXPECT_EQ(*store().KV(ctx, "notice.expiry.1"), "2026-03-06");
  RawDb raw(dbPath());
  // Writing the key twice left the second value in a single row.
  EXPECT_EQ(raw.Int("SELECT count(*) FROM kv WHERE key='notice.expiry.1'"), 1);
}

TEST_F(StoreFixture, CancelledContextFailsWithItsError) {
  CancelSource src;
  src.Cancel();
  // The context is already cancelled when KV is called, so the call fails and its error matches
  // ErrCanceled.
  auto r = store().KV(src.ctx(), "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled));
}

TEST_F(StoreFixture, ClosedStoreRefusesWork) {
  ASSERT_TRUE(store().Close());
  // After Close, every call fails.
  EXPECT_FALSE(store().KV(Context(), "x").has_value());
  EXPECT_TRUE(store().Close());  // closing twice is harmless
}

}  // namespace
}  // namespace pw::store
