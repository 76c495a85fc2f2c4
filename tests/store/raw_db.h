// Raw access to the store's database file beside the store, as another
// process (or a damaged file) would have it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "store/sqlite.h"

namespace pw::testing {

struct RawDb {
  explicit RawDb(const std::string& path) {
    sqlite3_open(path.c_str(), &db);
    sqlite3_busy_timeout(db, 10000);
  }
  ~RawDb() { sqlite3_close(db); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  [[nodiscard]] int64_t Int(const std::string& sql) const {
    auto stmt = store::Prepare(db, sql);
    if (!stmt) return -1;
    auto row = stmt->Step();
    return row && *row ? stmt->Int(0) : -1;
  }
  [[nodiscard]] std::string Text(const std::string& sql) const {
    auto stmt = store::Prepare(db, sql);
    if (!stmt) return "<" + stmt.error().Message() + ">";
    auto row = stmt->Step();
    return row && *row ? stmt->Text(0) : "<none>";
  }
  // Empty on success, else SQLite's message.
  std::string Exec(const std::string& sql) const {
    auto r = store::ExecScript(db, sql);
    return r ? "" : r.error().Message();
  }
  sqlite3* db = nullptr;
};

}  // namespace pw::testing
