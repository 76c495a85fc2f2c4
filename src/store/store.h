// The service's SQLite store: settings, tenant, devices, mail log, queue and
// unknown senders in one database file (WAL, synchronous FULL). One
// connection serves every task of the process; callers queue for it, so
// transactions never interleave. Secrets are kept only as protector blobs
// in the *_enc columns. Opened once by the service core and closed last.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "model/model.h"
#include "secret/secret.h"
#include "store/sqlite.h"

namespace pw::store {

inline constexpr Sentinel ErrNotFound{"nicht gefunden"};

class Store {
 public:
  // Opens (creating if needed) the database and brings its schema up to
  // date. Failure of the migration: "datenbank migrieren: …".
  static Result<std::unique_ptr<Store>> Open(const std::string& path,
                                             std::shared_ptr<const secret::Protector> protector);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the connection; later calls fail. Waits for a running operation.
  Result<> Close();

  // Every time stamp the store writes comes from this clock (tests inject one).
  void SetClock(const Clock& clock) { clock_ = &clock; }

  // --- settings and key/value pairs ---
  Result<model::Settings> Settings(const Context& ctx);
  Result<> SaveSettings(const Context& ctx, const model::Settings& settings);
  // Missing key → empty text, no error.
  Result<std::string> KV(const Context& ctx, std::string_view key);
  Result<> SetKV(const Context& ctx, std::string_view key, std::string_view value);

 private:
  // Exclusive use of the connection for one operation, bound to the caller's
  // context: waiting for the connection and running statements both end
  // when the context does.
  class Conn {
   public:
    Conn(Conn&& o) noexcept : store_(o.store_), ctx_(o.ctx_) { o.store_ = nullptr; }
    Conn& operator=(Conn&&) = delete;
    ~Conn();
    Result<Stmt> Prepare(std::string_view sql) const;
    // Runs fn inside BEGIN IMMEDIATE … COMMIT; any failure rolls back and
    // the first error is returned unchanged.
    template <class Fn>
    Result<> Transaction(Fn&& fn) const;
    // Affected-row check of an update or delete that must hit a row.
    Result<> MustAffect(Result<> execResult) const;
    [[nodiscard]] sqlite3* db() const { return store_->db_.get(); }

   private:
    friend class Store;
    Conn(Store* store, const Context* ctx);
    Store* store_;
    const Context* ctx_;
  };

  explicit Store(DbHandle db, std::shared_ptr<const secret::Protector> protector);
  Result<Conn> Acquire(const Context& ctx);
  Result<> Migrate();
  [[nodiscard]] TimePoint Now() const { return clock_->Now(); }

  std::mutex mu_;
  std::condition_variable_any free_;
  bool busy_ = false;  // guarded by mu_
  DbHandle db_;        // null after Close; guarded by busy_
  std::shared_ptr<const secret::Protector> sec_;
  const Clock* clock_ = &SystemClock::Instance();
};

template <class Fn>
Result<> Store::Conn::Transaction(Fn&& fn) const {
  if (auto r = ExecScript(db(), "BEGIN IMMEDIATE"); !r) return r;
  Result<> r = fn();
  if (r) r = ExecScript(db(), "COMMIT");
  if (!r) (void)ExecScript(db(), "ROLLBACK");
  return r;
}

}  // namespace pw::store
