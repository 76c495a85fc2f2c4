/*
 * Implements the statement wrapper and helpers declared in store/sqlite.h. Prepare compiles SQL
 * into a Stmt that owns the handle and remembers the connection and an optional context. BindOne
 * attaches parameters, Step and Exec drive execution, and the column getters read the current row.
 * Every result code other than success becomes an Error through SqliteError, carrying SQLite's
 * message and a SqliteCode detail.
 */
#include "store/sqlite.h"

namespace pw::store {

Error SqliteError(sqlite3* db, int rc) {
  // With no connection there is no per-connection message, so the generic text for the code is
  // used; a null message from either call also falls back to it.
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error(std::string(msg != nullptr ? msg : sqlite3_errstr(rc))).WithDetail(std::make_shared<SqliteCode>(rc));
}

Result<Stmt> Prepare(sqlite3* db, std::string_view sql, const Context* ctx) {
  sqlite3_stmt* stmt = nullptr;
  // The explicit byte length lets a string_view without a terminating NUL be compiled. No tail
  // pointer is requested, so any SQL after the first statement is not compiled.
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    // sqlite3_finalize on a null handle does nothing, so this call is harmless when preparing
    // produced no statement.
    sqlite3_finalize(stmt);
    return Fail(SqliteError(db, rc));
  }
  return Stmt(db, stmt, ctx);
}

Result<> ExecScript(sqlite3* db, const std::string& sql) {
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Fail(SqliteError(db, rc));
  return Ok();
}

Result<> Stmt::Check(int rc) {
  if (rc == SQLITE_OK) return Ok();
  return Fail(SqliteError(db_, rc));
}

Result<> Stmt::BindOne(int i, int64_t v) {
  return Check(sqlite3_bind_int64(stmt_.get(), i, v));
}

Result<> Stmt::BindOne(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the viewed text may go away before Step runs.
  return Check(sqlite3_bind_text64(stmt_.get(), i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<> Stmt::BindOne(int i, Blob v) {
  // A zero-length blob still binds as a blob (not NULL): "length > 0" decides.
  return Check(
      sqlite3_bind_blob64(stmt_.get(), i, v.bytes.empty() ? "" : v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT));
}

Result<> Stmt::BindOne(int i, std::nullptr_t) {
  return Check(sqlite3_bind_null(stmt_.get(), i));
}

Result<bool> Stmt::Step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // An interrupt comes from the caller's context ending (progress handler).
  if (rc == SQLITE_INTERRUPT && ctx_ != nullptr)
    if (auto e = ctx_->Err(); !e) return Fail(e.error());
  // Any other code ends up here, including an interrupt without a context or one whose context
  // reports no error.
  return Fail(SqliteError(db_, rc));
}

Result<> Stmt::Exec() {
  for (;;) {
    auto r = Step();
    if (!r) return Fail(r.error());
    // Stepping continues until SQLITE_DONE, so any result rows are consumed and discarded.
    if (!*r) return Ok();
  }
}

bool Stmt::IsNull(int col) const {
  return sqlite3_column_type(stmt_.get(), col) == SQLITE_NULL;
}

int64_t Stmt::Int(int col) const {
  return sqlite3_column_int64(stmt_.get(), col);
}

std::string Stmt::Text(int col) const {
  const auto* p = sqlite3_column_text(stmt_.get(), col);
  // The byte count is taken after the text call, so it measures the text form of the value. A NULL
  // column gives a null pointer and so an empty string.
  int n = sqlite3_column_bytes(stmt_.get(), col);
  return p != nullptr ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

std::string Stmt::Bytes(int col) const {
  const void* p = sqlite3_column_blob(stmt_.get(), col);
  int n = sqlite3_column_bytes(stmt_.get(), col);
  // A zero-length blob also yields a null pointer, so an empty blob and NULL both read as empty.
  return p != nullptr ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

std::optional<int64_t> Stmt::OptInt(int col) const {
  // NULL is checked first because Int would report it as 0.
  if (IsNull(col)) return std::nullopt;
  return Int(col);
}

}  // namespace pw::store
