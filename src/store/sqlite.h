// Thin RAII layer over SQLite: one owner per connection and per statement,
// values always bound as parameters, errors as values with SQLite's text.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace pw::store {

// SQLite's result code behind an error.
struct SqliteCode : ErrorDetail {
  explicit SqliteCode(int c) : code(c) {}
  int code;
};

// A BLOB parameter (text parameters bind as TEXT).
struct Blob {
  std::string_view bytes;
};

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, DbClose>;

class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, sqlite3_stmt* stmt, const Context* ctx = nullptr) : db_(db), ctx_(ctx), stmt_(stmt) {}
  Stmt(Stmt&&) noexcept = default;
  Stmt& operator=(Stmt&&) noexcept = default;

  // Binds the values to parameters 1..n in order.
  template <class... Args>
  Result<> Bind(const Args&... args) {
    int index = 0;
    Result<> r = Ok();
    ((r = r ? BindOne(++index, args) : r), ...);
    return r;
  }

  // Binds one value to parameter `index` (from 1), for statements whose
  // parameter list is built at run time.
  template <class T>
  Result<> BindAt(int index, const T& value) {
    return BindOne(index, value);
  }

  // Ok(true) when a row is ready, Ok(false) when done.
  Result<bool> Step();
  // Runs to completion, ignoring result rows.
  Result<> Exec();

  [[nodiscard]] bool IsNull(int col) const;
  [[nodiscard]] int64_t Int(int col) const;
  [[nodiscard]] std::string Text(int col) const;
  [[nodiscard]] std::string Bytes(int col) const;
  [[nodiscard]] std::optional<int64_t> OptInt(int col) const;

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  Result<> BindOne(int i, int64_t v);
  Result<> BindOne(int i, int v) { return BindOne(i, static_cast<int64_t>(v)); }
  Result<> BindOne(int i, bool v) { return BindOne(i, static_cast<int64_t>(v ? 1 : 0)); }
  Result<> BindOne(int i, std::string_view v);
  Result<> BindOne(int i, const std::string& v) { return BindOne(i, std::string_view(v)); }
  Result<> BindOne(int i, const char* v) { return BindOne(i, std::string_view(v)); }
  Result<> BindOne(int i, Blob v);
  Result<> BindOne(int i, std::nullptr_t);
  Result<> BindOne(int i, const std::optional<int64_t>& v) { return v ? BindOne(i, *v) : BindOne(i, nullptr); }
  Result<> Check(int rc);

  sqlite3* db_ = nullptr;
  const Context* ctx_ = nullptr;  // whose end interrupts the statement
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

// SQLite's error text for the connection's last failure ("no such table: x").
Error SqliteError(sqlite3* db, int rc);

Result<Stmt> Prepare(sqlite3* db, std::string_view sql, const Context* ctx = nullptr);
// Executes one or more statements without parameters.
Result<> ExecScript(sqlite3* db, const std::string& sql);

}  // namespace pw::store
