// Queue records: each change of a queue row and of its mail-log row in one
// transaction, so the two never disagree.
#include "base/text.h"
#include "store/internal.h"
#include "store/store.h"

namespace pw::store {

namespace {

// The column order here fixes the indexes ScanQueue reads, 0 to 14.
constexpr std::string_view kQueueColumns =
    "SELECT id, log_id, device_id, device_name, tenant_id, mail_from, rcpts, subject, size, path, attempts, "
    "next_attempt, status, last_error, created_at FROM queue";

model::QueueItem ScanQueue(const Stmt& s) {
  model::QueueItem q;
  q.ID = s.Int(0);
  q.LogID = s.Int(1);
  q.DeviceID = s.Int(2);
  q.DeviceName = s.Text(3);
  q.TenantID = s.Int(4);
  q.From = s.Text(5);
  // Recipients are stored as a JSON array. A damaged value reads as no recipients, so the row
  // still loads.
  q.Recipients = internal::DecodeList(s.Text(6));
  q.Subject = s.Text(7);
  q.Size = s.Int(8);
  q.Path = s.Text(9);
  q.Attempts = s.Int(10);
  q.NextAttempt = FromUnixMillis(s.Int(11));
  q.Status = s.Text(12);
  q.LastError = s.Text(13);
  q.CreatedAt = FromUnixMillis(s.Int(14));
  return q;
}

// Reads every row of a prepared, bound queue query.
Result<std::vector<model::QueueItem>> ReadQueue(Stmt& stmt) {
  // Steps until the rows run out. The first step error is returned and any rows read so far are
  // dropped.
  std::vector<model::QueueItem> out;
  for (;;) {
    auto row = stmt.Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    out.push_back(ScanQueue(stmt));
  }
  return out;
}

// Runs one statement with its parameters.
template <class... Args>
Result<> Run(Result<Stmt> stmt, const Args&... args) {
  // Takes the Prepare result directly, so a prepare error passes through unchanged. A bind error
  // is returned as it is.
  if (!stmt) return Fail(stmt.error());
  if (auto r = stmt->Bind(args...); !r) return r;
  return stmt->Exec();
}

}  // namespace

Result<model::QueueItem> Store::Enqueue(const Context& ctx, const EnqueueParams& p) {
  // The time is rounded to whole milliseconds, so the item returned matches exactly what the rows
  // store.
  const TimePoint now = FromUnixMillis(UnixMillis(Now()));
  model::QueueItem item;
  item.DeviceID = p.DeviceID;
  item.DeviceName = p.DeviceName;
  item.TenantID = p.TenantID;
  item.From = p.From;
  item.Recipients = p.Recipients;
  item.Subject = p.Subject;
  item.Size = p.Size;
  item.Path = p.Path;
  // A new item is due at once.
  item.NextAttempt = item.CreatedAt = now;
  item.Status = model::queue_status::kQueued;

  model::LogEntry log;
  log.Time = now;
  log.DeviceID = p.DeviceID;
  log.DeviceName = p.DeviceName;
  log.ClientIP = p.ClientIP;
  log.From = p.From;
  // The log keeps all recipients in one text field, joined with ", ".
  log.To = Join(p.Recipients, ", ");
  log.Subject = p.Subject;
  log.Size = p.Size;
  log.Status = model::log_status::kQueued;

  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  // The log row is written first so its id can go into queue.log_id. Both rows, and the kv
  // counter, belong to one transaction.
  auto r = conn->Transaction([&]() -> Result<> {
    auto logID = insertLog(*conn, log);
    if (!logID) return Fail(logID.error());
    item.LogID = *logID;
    // Queue numbers are never given out twice: SQLite would reuse the number
    // of the newest row once it is delivered, and a number that names two
    // messages over time makes log lines ambiguous and lets a late outcome
    // of one delivery touch another message. The last number handed out is
    // kept in kv; the schema stays as it is.
    auto last = conn->Prepare(
        "SELECT max(coalesce((SELECT CAST(value AS INTEGER) FROM kv WHERE key='queue.lastId'), 0), "
        "coalesce((SELECT max(id) FROM queue), 0))");
    if (!last) return Fail(last.error());
    auto row = last->Step();
    if (!row) return Fail(row.error());
    // The next number is the larger of the kv counter and the highest existing id, plus one.
    // Examples: kv 41 and max id 17 give 42; no kv row and an empty queue give 1. The max query
    // always returns one row.
    item.ID = last->Int(0) + 1;
    // The counter is written in the same transaction, so a failed insert leaves it unchanged.
    if (auto r = Run(conn->Prepare("INSERT INTO kv(key,value) VALUES('queue.lastId',?) "
                                   "ON CONFLICT(key) DO UPDATE SET value=excluded.value"),
                     std::to_string(item.ID));
        !r)
      return r;
    // Attempts start at 0, and next_attempt and created_at are both now.
    if (auto r = Run(conn->Prepare("INSERT INTO queue(id, log_id, device_id, device_name, tenant_id, mail_from, rcpts, "
                                   "subject, size, path, attempts, next_attempt, status, created_at) "
                                   "VALUES(?,?,?,?,?,?,?,?,?,?,0,?,?,?)"),
                     item.ID, item.LogID, item.DeviceID, item.DeviceName, item.TenantID, item.From,
                     internal::EncodeList(item.Recipients), item.Subject, item.Size, item.Path, UnixMillis(now),
                     item.Status, UnixMillis(now));
        !r)
      return r;
    return Ok();
  });
  if (!r) return Fail(r.error());
  // The item returned carries the assigned ID and LogID.
  return item;
}

Result<model::QueueItem> Store::QueueItem(const Context& ctx, int64_t id) {
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  auto stmt = conn->Prepare(std::string(kQueueColumns) + " WHERE id=?");
  if (!stmt) return Fail(stmt.error());
  if (auto r = stmt->Bind(id); !r) return Fail(r.error());
  auto rows = ReadQueue(*stmt);
  if (!rows) return Fail(rows.error());
  // An id with no row gives ErrNotFound.
  if (rows->empty()) return Fail(ErrNotFound);
  return std::move(rows->front());
}

Result<std::vector<model::QueueItem>> Store::QueueItems(const Context& ctx) {
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  auto stmt = conn->Prepare(std::string(kQueueColumns) + " ORDER BY id");
  if (!stmt) return Fail(stmt.error());
  return ReadQueue(*stmt);
}

Result<std::vector<model::QueueItem>> Store::DueQueueItems(const Context& ctx, TimePoint now, int64_t limit) {
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  // Only queued rows are picked, never dead ones. The earliest due come first, with id deciding
  // between equal times.
  auto stmt = conn->Prepare(std::string(kQueueColumns) +
                            " WHERE status='queued' AND next_attempt<=? ORDER BY next_attempt, id LIMIT ?");
  if (!stmt) return Fail(stmt.error());
  if (auto r = stmt->Bind(UnixMillis(now), limit); !r) return Fail(r.error());
  return ReadQueue(*stmt);
}

Result<TimePoint> Store::NextDue(const Context& ctx) {
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  auto stmt = conn->Prepare("SELECT min(next_attempt) FROM queue WHERE status='queued'");
  if (!stmt) return Fail(stmt.error());
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  // With no queued rows, min() is NULL. The zero TimePoint then stands for "nothing due".
  if (!*row || stmt->IsNull(0)) return TimePoint{};
  return FromUnixMillis(stmt->Int(0));
}

Result<> Store::MarkSent(const Context& ctx, const model::QueueItem& item, std::string_view requestID) {
  const int64_t now = UnixMillis(Now());
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  return conn->Transaction([&]() -> Result<> {
    // A delivered message leaves the queue. Its log row becomes sent, its error is cleared and its
    // time is set to the delivery time.
    if (auto r = Run(conn->Prepare("DELETE FROM queue WHERE id=?"), item.ID); !r) return r;
    return Run(conn->Prepare("UPDATE maillog SET status='sent', error='', request_id=?, time=? WHERE id=?"), requestID,
               now, item.LogID);
  });
}

Result<> Store::MarkRetry(const Context& ctx, const model::QueueItem& item, TimePoint next, std::string_view errorText,
                          std::string_view requestID) {
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  return conn->Transaction([&]() -> Result<> {
    // The queue status stays queued, so the item comes due again at next. Only the log row shows
    // retrying.
    if (auto r = Run(conn->Prepare("UPDATE queue SET attempts=attempts+1, next_attempt=?, last_error=? WHERE id=?"),
                     UnixMillis(next), errorText, item.ID);
        !r)
      return r;
    return Run(conn->Prepare("UPDATE maillog SET status='retrying', error=?, request_id=? WHERE id=?"), errorText,
               requestID, item.LogID);
  });
}

Result<> Store::MarkDead(const Context& ctx, const model::QueueItem& item, std::string_view errorText,
                         std::string_view requestID) {
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  return conn->Transaction([&]() -> Result<> {
    // The queue row is kept with status dead, which keeps its log row safe from PurgeLog. The log
    // shows failed.
    if (auto r = Run(conn->Prepare("UPDATE queue SET attempts=attempts+1, status='dead', last_error=? WHERE id=?"),
                     errorText, item.ID);
        !r)
      return r;
    return Run(conn->Prepare("UPDATE maillog SET status='failed', error=?, request_id=? WHERE id=?"), errorText,
               requestID, item.LogID);
  });
}

Result<> Store::RetryQueueItem(const Context& ctx, int64_t id) {
  const int64_t now = UnixMillis(Now());
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  return conn->Transaction([&]() -> Result<> {
    // Works for queued and dead rows alike: attempts are reset and the item is due now. The log
    // update runs only if the MustAffect-wrapped queue update succeeds.
    auto r = conn->MustAffect(
        Run(conn->Prepare("UPDATE queue SET status='queued', attempts=0, next_attempt=? WHERE id=?"), now, id));
    if (!r) return r;
    // The log row is found through the queue row. This works because the queue row is still
    // present at this point.
    return Run(conn->Prepare("UPDATE maillog SET status='queued' WHERE id=(SELECT log_id FROM queue WHERE id=?)"), id);
  });
}

Result<model::QueueItem> Store::DeleteQueueItem(const Context& ctx, int64_t id) {
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  model::QueueItem item;
  // Read and delete in one transaction: the row returned is the row deleted.
  auto r = conn->Transaction([&]() -> Result<> {
    {
      auto stmt = conn->Prepare(std::string(kQueueColumns) + " WHERE id=?");
      if (!stmt) return Fail(stmt.error());
      if (auto b = stmt->Bind(id); !b) return b;
      auto rows = ReadQueue(*stmt);
      if (!rows) return Fail(rows.error());
      if (rows->empty()) return Fail(ErrNotFound);
      item = std::move(rows->front());
    }
    // The log id was already read into item, so the queue row can go before the log update.
    if (auto d = Run(conn->Prepare("DELETE FROM queue WHERE id=?"), id); !d) return d;
    // An existing error text is kept. Only an empty error is replaced with the note that the item
    // was deleted by hand.
    return Run(conn->Prepare("UPDATE maillog SET status='deleted', error=CASE WHEN error='' THEN ? ELSE error END "
                             "WHERE id=?"),
               "Manuell aus der Warteschlange gelöscht", item.LogID);
  });
  if (!r) return Fail(r.error());
  return item;
}

Result<std::unordered_set<std::string>> Store::QueuePaths(const Context& ctx) {
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  auto stmt = conn->Prepare("SELECT path FROM queue");
  if (!stmt) return Fail(stmt.error());
  // Holds the paths of every queue row, queued or dead. Duplicate paths collapse into one entry.
  std::unordered_set<std::string> out;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    out.insert(stmt->Text(0));
  }
  return out;
}

}  // namespace pw::store
