// The mail log: refusals and test mails, the operator's search, the status
// counters, the daily chart and the retention purge.
#include <variant>

#include "base/text.h"
#include "store/internal.h"
#include "store/store.h"

namespace pw::store {

namespace {

// The column order here fixes the indexes ScanLog reads, 0 to 11.
constexpr std::string_view kLogColumns =
    "SELECT id, time, device_id, device_name, client_ip, mail_from, rcpt_to, subject, size, status, error, "
    "request_id FROM maillog";

model::LogEntry ScanLog(const Stmt& s) {
  model::LogEntry e;
  // Times are stored as Unix milliseconds and turned back into TimePoints on read.
  e.ID = s.Int(0);
  e.Time = FromUnixMillis(s.Int(1));
  e.DeviceID = s.Int(2);
  e.DeviceName = s.Text(3);
  e.ClientIP = s.Text(4);
  e.From = s.Text(5);
  e.To = s.Text(6);
  e.Subject = s.Text(7);
  e.Size = s.Int(8);
  e.Status = s.Text(9);
  e.Error = s.Text(10);
  e.RequestID = s.Text(11);
  return e;
}

// The free text taken literally by LIKE: "\", "%" and "_" escaped with "\"
// (the backslash first), wrapped in "%".
std::string LikePattern(std::string_view query) {
  // Example: "50%_off" becomes "%50\%\_off%". It matches only because LogEntries adds ESCAPE '\'
  // to each LIKE.
  std::string out = "%";
  for (char c : query) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

bool KnownLogStatus(std::string_view s) {
  using namespace model::log_status;
  // "errors" is none of these. LogEntries handles it before this check.
  return s == kSent || s == kFailed || s == kQueued || s == kDeleted || s == kRejected || s == kRetrying;
}

}  // namespace

// Takes the caller's connection, so Enqueue can run it inside its own transaction. The new row id
// is read from the same connection straight after Exec.
Result<int64_t> Store::insertLog(const Conn& conn, const model::LogEntry& e) {
  auto stmt = conn.Prepare(
      "INSERT INTO maillog(time, device_id, device_name, client_ip, mail_from, rcpt_to, subject, size, status, "
      "error, request_id) VALUES(?,?,?,?,?,?,?,?,?,?,?)");
  if (!stmt) return Fail(stmt.error());
  if (auto r = stmt->Bind(UnixMillis(e.Time), e.DeviceID, e.DeviceName, e.ClientIP, e.From, e.To, e.Subject, e.Size,
                          e.Status, e.Error, e.RequestID);
      !r)
    return Fail(r.error());
  if (auto r = stmt->Exec(); !r) return Fail(r.error());
  return sqlite3_last_insert_rowid(conn.db());
}

Result<> Store::AddLog(const Context& ctx, const model::LogEntry& entry) {
  model::LogEntry e = entry;
  // A zero time means the caller set none, so the entry is stamped with the current time.
  if (e.Time == TimePoint{}) e.Time = Now();
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  if (auto id = insertLog(*conn, e); !id) return Fail(id.error());
  return Ok();
}

Result<> Store::LogRejected(const Context& ctx, const model::LogEntry& entry) {
  model::LogEntry e = entry;
  // Whatever the caller passed, a refusal is stored as rejected and with no request ID.
  e.Status = model::log_status::kRejected;
  e.RequestID.clear();
  return AddLog(ctx, e);
}

Result<std::vector<model::LogEntry>> Store::LogEntries(const Context& ctx, const LogFilter& f) {
  const int64_t max = f.Export ? MaxExportRows : MaxLogRows;
  // A limit below 1 or above the cap falls back to a default: MaxExportRows for an export,
  // DefaultLogRows otherwise. Examples: Limit 0 without export gives DefaultLogRows; Limit equal
  // to the cap is kept.
  const int64_t limit = f.Limit < 1 || f.Limit > max ? (f.Export ? MaxExportRows : DefaultLogRows) : f.Limit;
  // ErrorsOnly overrides any Status that was given.
  const std::string status = f.ErrorsOnly ? "errors" : f.Status;

  std::vector<std::string> conds;
  std::vector<std::variant<int64_t, std::string>> params;
  // "errors" selects failed, rejected and retrying. Any other non-empty status must be a known
  // one, or the search fails instead of ignoring it.
  if (status == "errors") {
    conds.emplace_back("status IN ('failed','rejected','retrying')");
  } else if (KnownLogStatus(status)) {
    conds.emplace_back("status=?");
    params.emplace_back(status);
  } else if (!status.empty()) {
    return Fail("unbekannter Status " + Quote(status));
  }
  if (std::string_view q = TrimSpace(f.Query); !q.empty()) {
    std::string cond;
    // The same pattern is bound once for each column, giving seven parameters for one query. The
    // OR group is bracketed so that it combines correctly with the AND conditions.
    for (const char* col : {"device_name", "client_ip", "mail_from", "rcpt_to", "subject", "error", "request_id"}) {
      cond += cond.empty() ? "(" : " OR ";
      cond += std::string(col) + " LIKE ? ESCAPE '\\'";
      params.emplace_back(LikePattern(q));
    }
    conds.push_back(cond + ")");
  }
  if (f.DeviceID != 0) {
    conds.emplace_back("device_id=?");
    params.emplace_back(f.DeviceID);
  }
  // Since is inclusive and Until is exclusive, so adjacent ranges do not overlap.
  if (f.Since) {
    conds.emplace_back("time>=?");
    params.emplace_back(UnixMillis(*f.Since));
  }
  if (f.Until) {
    conds.emplace_back("time<?");
    params.emplace_back(UnixMillis(*f.Until));
  }
  std::string sql(kLogColumns);
  if (!conds.empty()) sql += " WHERE " + Join(conds, " AND ");
  // id DESC orders rows that share a timestamp. The limit is pushed last because its "?" is the
  // last one in the SQL.
  sql += " ORDER BY time DESC, id DESC LIMIT ?";
  params.emplace_back(limit);

  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  auto stmt = conn->Prepare(sql);
  if (!stmt) return Fail(stmt.error());
  for (size_t i = 0; i < params.size(); ++i) {
    // Parameters are bound in the order they were pushed, at 1-based positions.
    auto r = std::visit([&](const auto& v) { return stmt->BindAt(static_cast<int>(i + 1), v); }, params[i]);
    if (!r) return Fail(r.error());
  }
  std::vector<model::LogEntry> out;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    out.push_back(ScanLog(*stmt));
  }
  return out;
}

Result<model::Stats> Store::Stats(const Context& ctx) {
  const int64_t day = UnixMillis(internal::StartOfDay(Now()));
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  // ?1 appears twice, so one Bind fills both. The failure counts cover failed and rejected only,
  // not retrying.
  auto stmt = conn->Prepare(
      "SELECT (SELECT count(*) FROM maillog WHERE time>=?1 AND status='sent'), "
      "(SELECT count(*) FROM maillog WHERE time>=?1 AND status IN ('failed','rejected')), "
      "(SELECT count(*) FROM queue WHERE status='queued'), "
      "(SELECT count(*) FROM queue WHERE status='dead'), "
      "(SELECT count(*) FROM devices), "
      "(SELECT count(*) FROM unknown_senders WHERE dismissed=0)");
  if (!stmt) return Fail(stmt.error());
  if (auto r = stmt->Bind(day); !r) return Fail(r.error());
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  model::Stats s;
  // An aggregate query always returns one row. The guard only keeps the counters at zero if it
  // does not.
  if (*row) {
    s.SentToday = stmt->Int(0);
    s.FailedToday = stmt->Int(1);
    s.QueueLength = stmt->Int(2);
    s.DeadLetters = stmt->Int(3);
    s.Devices = stmt->Int(4);
    s.Unknown = stmt->Int(5);
  }
  return s;
}

Result<std::vector<model::DayStat>> Store::DailyStats(const Context& ctx, int days) {
  if (days < 0) return Fail("Anzahl der Tage darf nicht negativ sein: " + std::to_string(days));
  const TimePoint today = internal::StartOfDay(Now());
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  std::vector<model::DayStat> out;
  out.reserve(static_cast<size_t>(days));
  // Runs oldest day first. days = 3 gives the day before yesterday, then yesterday, then today;
  // days = 0 gives an empty list.
  for (int i = days - 1; i >= 0; --i) {
    // Calendar arithmetic, not 24-hour steps: daylight-saving days have 23
    // or 25 hours.
    TimePoint start = internal::AddDays(today, -i), end = internal::AddDays(today, -i + 1);
    auto stmt = conn->Prepare(
        "SELECT count(*) FILTER (WHERE status='sent'), count(*) FILTER (WHERE status IN ('failed','rejected')) "
        "FROM maillog WHERE time>=? AND time<?");
    if (!stmt) return Fail(stmt.error());
    if (auto r = stmt->Bind(UnixMillis(start), UnixMillis(end)); !r) return Fail(r.error());
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    // Each day is labelled with the date of its local midnight, and its counts start at zero.
    model::DayStat d{DateISO(start), 0, 0};
    if (*row) {
      d.Sent = stmt->Int(0);
      d.Failed = stmt->Int(1);
    }
    out.push_back(std::move(d));
  }
  return out;
}

Result<int64_t> Store::PurgeLog(const Context& ctx, int64_t retentionDays) {
  // Zero or a negative number of days means the default of 30.
  if (retentionDays <= 0) retentionDays = 30;
  const int64_t cutoff = UnixMillis(internal::AddDays(Now(), -retentionDays));
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  // Rows of messages still queued or dead stay: the queue refers to them.
  auto stmt = conn->Prepare("DELETE FROM maillog WHERE time<? AND id NOT IN (SELECT log_id FROM queue)");
  if (!stmt) return Fail(stmt.error());
  if (auto r = stmt->Bind(cutoff); !r) return Fail(r.error());
  if (auto r = stmt->Exec(); !r) return Fail(r.error());
  // Returns the number of log rows deleted.
  return static_cast<int64_t>(sqlite3_changes64(conn->db()));
}

}  // namespace pw::store
