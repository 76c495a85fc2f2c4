#include "store/store.h"

#include <fcntl.h>
#include <unistd.h>

#include "model/json.h"

namespace pw::store {

namespace {

// Creation order and definitions are part of the database format.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS kv (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS tenants (
  id              INTEGER PRIMARY KEY,
  name            TEXT NOT NULL DEFAULT '',
  driver          TEXT NOT NULL DEFAULT 'graph',
  tenant_id       TEXT NOT NULL DEFAULT '',
  client_id       TEXT NOT NULL DEFAULT '',
  auth_type       TEXT NOT NULL DEFAULT 'certificate',
  default_sender  TEXT NOT NULL DEFAULT '',
  senders         TEXT NOT NULL DEFAULT '[]',
  pickup_dir      TEXT NOT NULL DEFAULT '',
  cred_expires    INTEGER,
  cert_subject    TEXT NOT NULL DEFAULT '',
  cert_thumbprint TEXT NOT NULL DEFAULT '',
  secret_enc      BLOB,
  cert_pfx_enc    BLOB,
  cert_pw_enc     BLOB
);
CREATE TABLE IF NOT EXISTS devices (
  id                INTEGER PRIMARY KEY,
  tenant_id         INTEGER NOT NULL DEFAULT 1,
  name              TEXT NOT NULL,
  type              TEXT NOT NULL,
  username          TEXT NOT NULL UNIQUE COLLATE NOCASE,
  password_enc      BLOB,
  allowed_nets      TEXT NOT NULL DEFAULT '[]',
  allow_no_auth     INTEGER NOT NULL DEFAULT 0,
  allowed_sender    TEXT NOT NULL,
  sender_mode       TEXT NOT NULL DEFAULT 'domain',
  reply_to_original INTEGER NOT NULL DEFAULT 1,
  max_bytes         INTEGER NOT NULL,
  rate_limit        INTEGER NOT NULL,
  enabled           INTEGER NOT NULL DEFAULT 1,
  created_at        INTEGER NOT NULL,
  updated_at        INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS maillog (
  id          INTEGER PRIMARY KEY,
  time        INTEGER NOT NULL,
  device_id   INTEGER NOT NULL DEFAULT 0,
  device_name TEXT NOT NULL DEFAULT '',
  client_ip   TEXT NOT NULL DEFAULT '',
  mail_from   TEXT NOT NULL DEFAULT '',
  rcpt_to     TEXT NOT NULL DEFAULT '',
  subject     TEXT NOT NULL DEFAULT '',
  size        INTEGER NOT NULL DEFAULT 0,
  status      TEXT NOT NULL,
  error       TEXT NOT NULL DEFAULT '',
  request_id  TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS maillog_time ON maillog(time);
CREATE TABLE IF NOT EXISTS queue (
  id           INTEGER PRIMARY KEY,
  log_id       INTEGER NOT NULL,
  device_id    INTEGER NOT NULL,
  device_name  TEXT NOT NULL,
  tenant_id    INTEGER NOT NULL,
  mail_from    TEXT NOT NULL,
  rcpts        TEXT NOT NULL,
  subject      TEXT NOT NULL DEFAULT '',
  size         INTEGER NOT NULL,
  path         TEXT NOT NULL,
  attempts     INTEGER NOT NULL DEFAULT 0,
  next_attempt INTEGER NOT NULL,
  status       TEXT NOT NULL,
  last_error   TEXT NOT NULL DEFAULT '',
  created_at   INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS queue_next ON queue(status, next_attempt);
CREATE TABLE IF NOT EXISTS unknown_senders (
  ip         TEXT PRIMARY KEY,
  first_seen INTEGER NOT NULL,
  last_seen  INTEGER NOT NULL,
  attempts   INTEGER NOT NULL DEFAULT 0,
  username   TEXT NOT NULL DEFAULT '',
  mail_from  TEXT NOT NULL DEFAULT '',
  helo       TEXT NOT NULL DEFAULT '',
  reason     TEXT NOT NULL DEFAULT '',
  dismissed  INTEGER NOT NULL DEFAULT 0
);
)sql";

// One schema step: its statement runs only when the table lacks the named column.
struct ColumnMigration {
  const char* table;
  const char* column;
  const char* statement;
};

// Columns added after the first release, applied in order when missing.
constexpr ColumnMigration columnMigrations[] = {
    {"tenants", "smtp_host", "ALTER TABLE tenants ADD COLUMN smtp_host TEXT NOT NULL DEFAULT ''"},
    {"tenants", "smtp_port", "ALTER TABLE tenants ADD COLUMN smtp_port INTEGER NOT NULL DEFAULT 25"},
    {"tenants", "smtp_tls", "ALTER TABLE tenants ADD COLUMN smtp_tls TEXT NOT NULL DEFAULT 'auto'"},
    {"tenants", "smtp_username", "ALTER TABLE tenants ADD COLUMN smtp_username TEXT NOT NULL DEFAULT ''"},
    {"tenants", "smtp_skip_verify", "ALTER TABLE tenants ADD COLUMN smtp_skip_verify INTEGER NOT NULL DEFAULT 0"},
    {"tenants", "smtp_password_enc", "ALTER TABLE tenants ADD COLUMN smtp_password_enc BLOB"},
    {"devices", "learn_until", "ALTER TABLE devices ADD COLUMN learn_until INTEGER"},
};

// SQLite calls this every 1000 virtual-machine instructions while a Conn is held. A nonzero return
// aborts the running statement with SQLITE_INTERRUPT, which Stmt::Step turns into the context's
// error.
int ProgressHandler(void* arg) {
  const auto* ctx = static_cast<const Context*>(arg);
  return ctx->Done() ? 1 : 0;
}

}  // namespace

Store::Store(DbHandle db, std::shared_ptr<const secret::Protector> protector)
    : db_(std::move(db)), sec_(std::move(protector)) {}

// A destructor cannot report Close's error, so it is dropped.
Store::~Store() {
  (void)Close();
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& path,
                                           std::shared_ptr<const secret::Protector> protector) {
  // Created owner-only; SQLite gives the WAL and shared-memory files the
  // database file's mode.
  if (int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // The handle is wrapped before the check: sqlite3_open_v2 can hand back a handle even on
  // failure, and the DbHandle then closes it on return.
  DbHandle db(raw);
  if (rc != SQLITE_OK) return Fail(SqliteError(raw, rc));
  // Every connection setting is checked: a file that is not a database
  // fails here rather than at the first query.
  for (const char* pragma :
       {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA busy_timeout=10000", "PRAGMA foreign_keys=ON"}) {
    if (auto r = ExecScript(db.get(), pragma); !r) return Fail(r.error());
  }
  std::unique_ptr<Store> store(new Store(std::move(db), std::move(protector)));
  // On failure Close runs explicitly and its own result is discarded, so only the migration error
  // is wrapped.
  if (auto r = store->Migrate(); !r) {
    (void)store->Close();
    return Fail(Error::Wrap("datenbank migrieren", r.error()));
  }
  return store;
}

Result<> Store::Migrate() {
  sqlite3* db = db_.get();
  // CREATE … IF NOT EXISTS makes the script a no-op on an existing database, which is why added
  // columns are handled separately below.
  if (auto r = ExecScript(db, kSchema); !r) return r;
  for (const auto& m : columnMigrations) {
    auto stmt = Prepare(db, "SELECT count(*) FROM pragma_table_info(?) WHERE name=?");
    if (!stmt) return Fail(stmt.error());
    if (auto r = stmt->Bind(m.table, m.column); !r) return r;
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    // The ALTER runs only when no column of that name exists, so a rerun skips it. For example, on
    // a database created before smtp_port, the count is 0, so the column is added and existing
    // rows get 25.
    if (*row && stmt->Int(0) == 0) {
      if (auto r = ExecScript(db, m.statement); !r) return r;
    }
  }
  return Ok();
}

Result<> Store::Close() {
  std::unique_lock lock(mu_);
  // Waiting for !busy_ keeps Close from closing the handle under an active Conn. Later Acquires
  // see db_ null and fail.
  free_.wait(lock, [&] { return !busy_; });
  if (!db_) return Ok();
  // sqlite3_close fails with SQLITE_BUSY while statements are unfinalised. In that case db_ stays
  // owned, so its deleter still closes the handle later.
  int rc = sqlite3_close(db_.get());
  if (rc != SQLITE_OK) return Fail(SqliteError(db_.get(), rc));
  (void)db_.release();
  return Ok();
}

Result<Store::Conn> Store::Acquire(const Context& ctx) {
  std::unique_lock lock(mu_);
  // Wait for the connection, bounded by the caller's context.
  while (busy_) {
    if (ctx.Done()) return Fail(ctx.Err().error());
    auto until = Context::Clock::now() + std::chrono::milliseconds(200);
    WaitUntil(ctx, free_, lock, until, [&] { return !busy_; });
  }
  // Checked again after the loop, so a context that ended while the connection was free still
  // fails before taking it.
  if (auto e = ctx.Err(); !e) return Fail(e.error());
  if (!db_) return Fail("Datenbank ist geschlossen");
  // busy_ is set under mu_; only the Conn's destructor clears it.
  busy_ = true;
  return Conn(this, &ctx);
}

Store::Conn::Conn(Store* store, const Context* ctx) : store_(store), ctx_(ctx) {
  // The context is passed as SQLite's opaque argument; ProgressHandler casts it back to const.
  sqlite3_progress_handler(store_->db_.get(), 1000, ProgressHandler, const_cast<Context*>(ctx_));
}

Store::Conn::~Conn() {
  // A moved-from Conn has a null store_ and releases nothing, so each acquisition is freed exactly
  // once.
  if (store_ == nullptr) return;
  // The handler is removed before busy_ clears, so the next holder's statements are not cut short
  // by this context.
  sqlite3_progress_handler(store_->db_.get(), 0, nullptr, nullptr);
  {
    std::lock_guard lock(store_->mu_);
    store_->busy_ = false;
  }
  // notify_all because Close and every Acquire wait on the same variable; it runs after the mutex
  // is released.
  store_->free_.notify_all();
}

Result<Stmt> Store::Conn::Prepare(std::string_view sql) const {
  return store::Prepare(db(), sql, ctx_);
}

Result<> Store::Conn::MustAffect(Result<> execResult) const {
  if (!execResult) return execResult;
  // sqlite3_changes64 counts rows changed by the connection's latest INSERT, UPDATE or DELETE.
  // Zero means the WHERE matched nothing, for example UPDATE … WHERE id=7 when there is no row 7.
  if (sqlite3_changes64(db()) == 0) return Fail(ErrNotFound);
  return Ok();
}

// --- settings and key/value pairs ---------------------------------------------

Result<std::string> Store::KV(const Context& ctx, std::string_view key) {
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  auto stmt = conn->Prepare("SELECT value FROM kv WHERE key=?");
  if (!stmt) return Fail(stmt.error());
  if (auto r = stmt->Bind(key); !r) return Fail(r.error());
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  // No row means the key is absent, reported as empty text rather than an error.
  return *row ? stmt->Text(0) : std::string();
}

Result<> Store::SetKV(const Context& ctx, std::string_view key, std::string_view value) {
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  auto stmt =
      conn->Prepare("INSERT INTO kv(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  if (!stmt) return Fail(stmt.error());
  if (auto r = stmt->Bind(key, value); !r) return r;
  return stmt->Exec();
}

Result<model::Settings> Store::Settings(const Context& ctx) {
  std::string doc;
  {
    auto conn = Acquire(ctx);
    if (!conn) return Fail(conn.error());
    auto stmt = conn->Prepare("SELECT value FROM kv WHERE key=?");
    if (!stmt) return Fail(stmt.error());
    if (auto r = stmt->Bind("settings"); !r) return Fail(r.error());
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    // A database without stored settings yields the defaults.
    if (!*row) return model::DefaultSettings();
    doc = stmt->Text(0);
  }
  // Starting from the defaults means any field DecodeText leaves untouched keeps its default
  // value.
  model::Settings settings = model::DefaultSettings();
  if (auto r = json::DecodeText(doc, settings); !r) return Fail(r.error());
  return settings;
}

Result<> Store::SaveSettings(const Context& ctx, const model::Settings& settings) {
  // Stored as JSON text under the same key that Settings reads.
  return SetKV(ctx, "settings", json::EncodeText(settings));
}

}  // namespace pw::store
