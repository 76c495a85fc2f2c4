// The service's SQLite store: settings, tenant, devices, mail log, queue and
// unknown senders in one database file (WAL, synchronous FULL). One
// connection serves every task of the process; callers queue for it, so
// transactions never interleave. Secrets are kept only as protector blobs
// in the *_enc columns. Opened once by the service core and closed last.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "model/model.h"
#include "secret/secret.h"
#include "store/sqlite.h"

namespace pw::store {

inline constexpr Sentinel ErrNotFound{"nicht gefunden"};

// The tenant the service delivers through; devices without one get it.
inline constexpr int64_t DefaultTenantID = 1;

// --- mail log search ------------------------------------------------------------

inline constexpr int64_t DefaultLogRows = 500;
inline constexpr int64_t MaxLogRows = 5000;
inline constexpr int64_t MaxExportRows = 100000;

// The search filter of the mail log (JSON form in store/json.h).
struct LogFilter {
  bool ErrorsOnly = false;         // failed, rejected and retrying; overrides Status
  std::string Status;              // one LogStatus, "errors", or empty for all
  std::string Query;               // free text over the text columns
  int64_t DeviceID = 0;            // 0: every device
  std::optional<TimePoint> Since;  // at or after
  std::optional<TimePoint> Until;  // before
  // Below 1 or above the maximum (MaxLogRows, MaxExportRows for an export):
  // DefaultLogRows, or MaxExportRows for an export.
  int64_t Limit = 0;
  bool Export = false;
};

// --- queue ---------------------------------------------------------------------

// What the intake knows about an accepted message when it enqueues it.
struct EnqueueParams {
  int64_t DeviceID = 0;
  std::string DeviceName;
  int64_t TenantID = 0;
  std::string ClientIP;  // log only
  std::string From;      // envelope sender for delivery
  std::vector<std::string> Recipients;
  std::string Subject;
  int64_t Size = 0;
  std::string Path;  // the committed spool file
};

// --- devices (free functions) ------------------------------------------------------

// Checks and normalises a device record before it is written, stopping at
// the first failure with its German message: trimmed name, known type
// ("mfp" by default), sender mode ("domain" by default), the sender as one
// RFC 5322 address reduced to the lower-case bare address (empty allowed
// only in mode "keep"), trimmed non-empty networks that ParseNet accepts,
// a network for login without password, the type's default limits, and
// the default tenant.
Result<> ValidateDevice(model::Device& device);

// Three groups of capital, small letter, digit, small letter joined by
// "-" (e.g. "Kd7m-Ra3x-Pw9e"), without the look-alikes I, O, l, o, 0, 1;
// every character drawn uniformly from the secure random source.
std::string GeneratePassword();

// The user-name stem of a device name: umlauts spelt out, lower case,
// every run of other characters one "-", no "-" at the ends, "geraet" when
// nothing is left, at most 40 bytes.
std::string Slug(std::string_view name);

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

  // --- tenants ---
  // Secrets never travel in a Tenant; the Has… flags say which are stored.
  Result<model::Tenant> Tenant(const Context& ctx, int64_t id);
  // Ordered by id.
  Result<std::vector<model::Tenant>> Tenants(const Context& ctx);
  // Upsert of every non-secret column. Fills the defaults into the caller's
  // record first (id 1, driver "graph", auth type "certificate", SMTP TLS
  // "auto", SMTP port 25). Secret columns stay untouched.
  Result<> SaveTenant(const Context& ctx, model::Tenant& tenant);
  // The three setters protect first (a failure writes nothing), then change
  // the row in one statement; a missing row is ErrNotFound.
  // Empty secret: stored as NULL. No expiry: the stored one is kept. Sets
  // the auth type "secret".
  Result<> SetTenantSecret(const Context& ctx, int64_t id, std::string_view secret, std::optional<TimePoint> expires);
  // Sets the auth type "certificate"; an empty password is stored as NULL.
  Result<> SetTenantCertificate(const Context& ctx, int64_t id, std::string_view pfx, std::string_view password,
                                std::string_view subject, std::string_view thumbprint, TimePoint notAfter);
  // Empty password clears it.
  Result<> SetSMTPPassword(const Context& ctx, int64_t id, std::string_view password);
  // All secrets in clear, or the first failure (secret::ErrDecrypt when the
  // blobs come from another machine) and no partial record.
  Result<model::TenantSecrets> TenantSecrets(const Context& ctx, int64_t id);

  // --- devices ---
  // Listing and lookups never fill Password.
  // Ordered by name without regard to ASCII case.
  Result<std::vector<model::Device>> Devices(const Context& ctx);
  Result<model::Device> Device(const Context& ctx, int64_t id);
  // The user name compared without regard to ASCII case.
  Result<model::Device> DeviceByUsername(const Context& ctx, std::string_view username);
  // The clear password ("" when none is stored); secret::ErrDecrypt when it
  // cannot be unprotected.
  Result<std::string> DevicePassword(const Context& ctx, int64_t id);
  // Constant-time comparison with the stored password; any error, or no
  // stored password, is false.
  bool CheckDevicePassword(const Context& ctx, int64_t id, std::string_view password);
  // Validates, generates user name (from the name) and password when
  // empty, and inserts. Returns the stored record with its ID and the clear
  // password. A taken user name: "Benutzername %q ist bereits vergeben".
  Result<model::Device> CreateDevice(const Context& ctx, model::Device device);
  // Validates and writes every column but created_at, the password and
  // learn_until; a non-empty Password replaces the stored one in the same
  // transaction. Missing row: ErrNotFound.
  Result<> UpdateDevice(const Context& ctx, model::Device device);
  // Learn mode (learn_until) is left as it is.
  Result<> SetDevicePassword(const Context& ctx, int64_t id, std::string_view password);
  // Adopts the presented password and ends learn mode in one statement.
  Result<> LearnDevicePassword(const Context& ctx, int64_t id, std::string_view password);
  // Mail log and queue rows of the device stay.
  Result<> DeleteDevice(const Context& ctx, int64_t id);

  // --- mail log and statistics ---
  // A zero Time is stamped with the store's clock; the status is written
  // as given.
  Result<> AddLog(const Context& ctx, const model::LogEntry& entry);
  // A refusal of the intake: status "rejected", no request ID.
  Result<> LogRejected(const Context& ctx, const model::LogEntry& entry);
  // Newest first (time, then id). Unknown status: "unbekannter Status %q".
  Result<std::vector<model::LogEntry>> LogEntries(const Context& ctx, const LogFilter& filter);
  // Today's counters are from local midnight on.
  Result<model::Stats> Stats(const Context& ctx);
  // One entry per local calendar day (23 or 25 hours on daylight-saving
  // days), oldest first, the last one today.
  Result<std::vector<model::DayStat>> DailyStats(const Context& ctx, int days);
  // Deletes log rows older than the retention (≤ 0: 30 days) except those
  // a queue row still refers to; returns how many were deleted.
  Result<int64_t> PurgeLog(const Context& ctx, int64_t retentionDays);

  // --- unknown senders ---
  // Insert, or count one more attempt: user name, sender and HELO are
  // replaced only by non-empty values, the reason always; a dismissed
  // sender stays dismissed.
  Result<> RecordUnknown(const Context& ctx, const model::UnknownSender& sender);
  // Not dismissed, newest last-seen first; Hostname is left empty.
  Result<std::vector<model::UnknownSender>> UnknownSenders(const Context& ctx);
  // Exact IP text; dismissed entries are not found.
  Result<model::UnknownSender> UnknownSender(const Context& ctx, std::string_view ip);
  Result<> DismissUnknown(const Context& ctx, std::string_view ip);
  // A missing row is no error.
  Result<> DeleteUnknown(const Context& ctx, std::string_view ip);
  // Deletes entries last seen more than `days` calendar days ago.
  Result<> PurgeUnknown(const Context& ctx, int64_t days);

  // --- queue ---
  // Every change of a queue row and of its log row happens in one
  // transaction, so the two never disagree.
  // Writes the log row ("queued") and the queue row, due now.
  Result<model::QueueItem> Enqueue(const Context& ctx, const EnqueueParams& params);
  Result<model::QueueItem> QueueItem(const Context& ctx, int64_t id);
  // Every row, queued or dead, by id.
  Result<std::vector<model::QueueItem>> QueueItems(const Context& ctx);
  // Queued rows with next_attempt ≤ now, by next_attempt then id.
  Result<std::vector<model::QueueItem>> DueQueueItems(const Context& ctx, TimePoint now, int64_t limit);
  // The earliest next attempt of a queued row; the zero TimePoint when none.
  Result<TimePoint> NextDue(const Context& ctx);
  // The three outcomes change nothing (and succeed) when the row is gone.
  // Deletes the queue row; log row "sent" at the delivery time.
  Result<> MarkSent(const Context& ctx, const model::QueueItem& item, std::string_view requestID);
  // One more attempt at `next`; log row "retrying".
  Result<> MarkRetry(const Context& ctx, const model::QueueItem& item, TimePoint next, std::string_view errorText,
                     std::string_view requestID);
  // Dead letter; log row "failed".
  Result<> MarkDead(const Context& ctx, const model::QueueItem& item, std::string_view errorText,
                    std::string_view requestID);
  // Due now with no attempts counted; log row back to "queued". ErrNotFound
  // when the row is gone.
  Result<> RetryQueueItem(const Context& ctx, int64_t id);
  // Deletes the row and marks its log row "deleted"; returns the row, whose
  // spool file the caller removes. ErrNotFound when there is none.
  Result<model::QueueItem> DeleteQueueItem(const Context& ctx, int64_t id);
  // The spool paths of every queue row, in either state.
  Result<std::unordered_set<std::string>> QueuePaths(const Context& ctx);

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
  // The free user name for a device name: its slug, then slug-2 … slug-999.
  Result<std::string> uniqueUsername(const Conn& conn, std::string_view name);
  // Inserts a mail-log row as given (time included); returns its ID.
  Result<int64_t> insertLog(const Conn& conn, const model::LogEntry& entry);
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
