// Unknown senders: clients that tried to send without being a known device.
#include "base/text.h"
#include "store/internal.h"
#include "store/store.h"

namespace pw::store {

namespace {

// ScanUnknown reads columns by position, so this order must match its indices 0 to 7.
constexpr std::string_view kUnknownColumns =
    "SELECT ip, helo, username, mail_from, reason, attempts, first_seen, last_seen FROM unknown_senders";

// Reads the current row of a statement built from kUnknownColumns; both times are stored as Unix
// milliseconds.
model::UnknownSender ScanUnknown(const Stmt& s) {
  model::UnknownSender u;
  u.IP = s.Text(0);
  u.Helo = s.Text(1);
  u.Username = s.Text(2);
  u.From = s.Text(3);
  u.Reason = s.Text(4);
  u.Attempts = s.Int(5);
  u.FirstSeen = FromUnixMillis(s.Int(6));
  u.LastSeen = FromUnixMillis(s.Int(7));
  return u;
}

}  // namespace

// A first attempt inserts attempts=1 with first_seen and last_seen both set to now through ?2.
// Each later attempt adds one and moves last_seen. It keeps the stored username, mail_from and
// helo when the new value is empty, but always takes the new reason. The update leaves dismissed
// as it is, so a dismissed address keeps counting yet stays out of UnknownSenders.
Result<> Store::RecordUnknown(const Context& ctx, const model::UnknownSender& u) {
  const int64_t now = UnixMillis(Now());
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  // One statement: two sessions of the same client cannot lose a count.
  auto stmt = conn->Prepare(
      "INSERT INTO unknown_senders(ip, first_seen, last_seen, attempts, username, mail_from, helo, reason) "
      "VALUES(?1, ?2, ?2, 1, ?3, ?4, ?5, ?6) ON CONFLICT(ip) DO UPDATE SET "
      "last_seen=excluded.last_seen, attempts=attempts+1, "
      "username=CASE WHEN excluded.username<>'' THEN excluded.username ELSE username END, "
      "mail_from=CASE WHEN excluded.mail_from<>'' THEN excluded.mail_from ELSE mail_from END, "
      "helo=CASE WHEN excluded.helo<>'' THEN excluded.helo ELSE helo END, "
      "reason=excluded.reason");
  if (!stmt) return Fail(stmt.error());
  // Binds in placeholder order: ?1 ip, ?2 now, then ?3 to ?6 as username, from, helo, reason.
  if (auto r = stmt->Bind(u.IP, now, u.Username, u.From, u.Helo, u.Reason); !r) return r;
  return stmt->Exec();
}

Result<std::vector<model::UnknownSender>> Store::UnknownSenders(const Context& ctx) {
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  // Newest activity first; ip breaks ties so rows with equal last_seen keep a fixed order.
  auto stmt = conn->Prepare(std::string(kUnknownColumns) + " WHERE dismissed=0 ORDER BY last_seen DESC, ip");
  if (!stmt) return Fail(stmt.error());
  std::vector<model::UnknownSender> out;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    // A successful step with no row means the result set is finished.
    if (!*row) break;
    out.push_back(ScanUnknown(*stmt));
  }
  return out;
}

Result<model::UnknownSender> Store::UnknownSender(const Context& ctx, std::string_view ip) {
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  auto stmt = conn->Prepare(std::string(kUnknownColumns) + " WHERE ip=? AND dismissed=0");
  if (!stmt) return Fail(stmt.error());
  if (auto r = stmt->Bind(ip); !r) return Fail(r.error());
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  // A dismissed address is reported as not found, the same as an unknown one.
  if (!*row) return Fail(ErrNotFound);
  return ScanUnknown(*stmt);
}

Result<> Store::DismissUnknown(const Context& ctx, std::string_view ip) {
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  auto stmt = conn->Prepare("UPDATE unknown_senders SET dismissed=1 WHERE ip=?");
  if (!stmt) return Fail(stmt.error());
  if (auto r = stmt->Bind(ip); !r) return r;
  // Unlike DeleteUnknown, the Exec result goes through MustAffect here.
  return conn->MustAffect(stmt->Exec());
}

Result<> Store::DeleteUnknown(const Context& ctx, std::string_view ip) {
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  auto stmt = conn->Prepare("DELETE FROM unknown_senders WHERE ip=?");
  if (!stmt) return Fail(stmt.error());
  if (auto r = stmt->Bind(ip); !r) return r;
  return stmt->Exec();
}

Result<> Store::PurgeUnknown(const Context& ctx, int64_t days) {
  // With days=30, every row last seen more than 30 days before now is deleted, dismissed or not.
  const int64_t cutoff = UnixMillis(internal::AddDays(Now(), -days));
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  auto stmt = conn->Prepare("DELETE FROM unknown_senders WHERE last_seen<?");
  if (!stmt) return Fail(stmt.error());
  if (auto r = stmt->Bind(cutoff); !r) return r;
  return stmt->Exec();
}

}  // namespace pw::store
