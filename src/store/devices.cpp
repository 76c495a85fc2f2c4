// Devices: validation, generated credentials, protected passwords and the
// password check of the SMTP login.
#include <cstdio>
#include <cstdlib>

#include "base/random.h"
#include "base/text.h"
#include "mimeutil/address.h"
#include "netutil/netutil.h"
#include "store/internal.h"
#include "store/store.h"

namespace pw::store {

namespace {

// The column order fixes the indexes ScanDevice reads; a change to one must be matched in the
// other.
constexpr std::string_view kDeviceColumns =
    "SELECT id, tenant_id, name, type, username, allowed_nets, allow_no_auth, allowed_sender, sender_mode, "
    "reply_to_original, max_bytes, rate_limit, enabled, created_at, updated_at, learn_until FROM devices";

model::Device ScanDevice(const Stmt& s) {
  model::Device d;
  d.ID = s.Int(0);
  d.TenantID = s.Int(1);
  d.Name = s.Text(2);
  d.Type = s.Text(3);
  d.Username = s.Text(4);
  // allowed_nets is a single text column, decoded into the list.
  d.AllowedNets = internal::DecodeList(s.Text(5));
  d.AllowNoAuth = s.Int(6) != 0;
  d.AllowedSender = s.Text(7);
  d.SenderMode = s.Text(8);
  d.ReplyToOriginal = s.Int(9) != 0;
  d.MaxMessageBytes = s.Int(10);
  d.RateLimitPerMin = s.Int(11);
  d.Enabled = s.Int(12) != 0;
  d.CreatedAt = FromUnixMillis(s.Int(13));
  d.UpdatedAt = FromUnixMillis(s.Int(14));
  // A NULL learn_until leaves LearnPasswordUntil empty, meaning no learning window.
  if (auto ms = s.OptInt(15)) d.LearnPasswordUntil = FromUnixMillis(*ms);
  return d;
}

// Only the first row is read. No row gives ErrNotFound, which the SMTP login treats as an unknown
// user.
Result<model::Device> QueryOneDevice(Stmt& stmt) {
  auto row = stmt.Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(ErrNotFound);
  return ScanDevice(stmt);
}

// The constraint failure of the unique user name column ("UNIQUE
// constraint failed: devices.username") becomes the administrator's text.
Error UsernameTaken(const Error& err, const std::string& username) {
  // The test is on the text "UNIQUE" in the message; any other error is returned unchanged.
  if (err.Message().find("UNIQUE") == std::string::npos) return err;
  return Error("Benutzername " + Quote(username) + " ist bereits vergeben", err);
}

// Uniform over the alphabet without modulo bias: bytes from the largest
// multiple of its size upwards are drawn again.
char Pick(std::string_view alphabet) {
  // Example: a 24-letter alphabet gives limit 256 - 256 % 24 = 240. Bytes 240 to 255 are skipped,
  // so each letter gets exactly 10 of the 240 accepted values. The alphabet must not be empty.
  const size_t limit = 256 - 256 % alphabet.size();
  for (;;) {
    // Sixteen bytes per draw, so a run of skipped bytes rarely needs another call.
    auto b = RandomBytes(16);
    if (!b) {
      // getrandom(2) fails only on a broken system (no kernel support); a
      // weaker source must never stand in for it.
      std::fprintf(stderr, "Zufallsquelle nicht verfügbar: %s\n", b.error().Message().c_str());
      std::abort();
    }
    for (unsigned char c : *b)
      if (c < limit) return alphabet[c % alphabet.size()];
  }
}

// Umlauts and ß spelt out, and the two non-ASCII letters whose lower case
// is an ASCII letter (Kelvin sign, capital I with dot above); empty for
// every other rune.
std::string_view SpeltOut(char32_t r) {
  // Upper- and lower-case umlauts map to the same lower-case text, since Slug lowercases
  // everything.
  static constexpr std::pair<char32_t, std::string_view> kTable[] = {
      {U'ä', "ae"}, {U'ö', "oe"}, {U'ü', "ue"},     {U'ß', "ss"},     {U'Ä', "ae"},
      {U'Ö', "oe"}, {U'Ü', "ue"}, {U'\u212A', "k"}, {U'\u0130', "i"},
  };
  for (const auto& [rune, text] : kTable)
    if (rune == r) return text;
  return {};
}

// Every byte is compared whatever the first difference, so the time depends only on the length.
// Unequal lengths return at once.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// --- free functions -----------------------------------------------------------

Result<> ValidateDevice(model::Device& d) {
  // Normalises d in place: it trims, fills defaults for type, sender mode, size, rate and tenant,
  // and lowercases the sender. Callers then store the modified device.
  d.Name = std::string(TrimSpace(d.Name));
  if (d.Name.empty()) return Fail("Name fehlt");

  if (d.Type.empty()) d.Type = model::device_type::kMFP;
  auto info = model::DeviceTypes(d.Type);
  if (!info) return Fail("unbekannter Gerätetyp " + Quote(d.Type));

  if (d.SenderMode.empty()) d.SenderMode = model::sender_mode::kDomain;
  using namespace model::sender_mode;
  if (d.SenderMode != kKeep && d.SenderMode != kDomain && d.SenderMode != kStrict && d.SenderMode != kRewrite)
    return Fail("unbekannter Absender-Modus " + Quote(d.SenderMode));

  std::string_view sender = TrimSpace(d.AllowedSender);
  // Only keep mode may leave the sender empty. Every other mode, or keep with a value, needs
  // exactly one parseable mailbox.
  if (d.SenderMode == kKeep && sender.empty()) {
    d.AllowedSender.clear();
  } else {
    // The same parser as the SMTP intake: exactly one mailbox.
    auto addr = mimeutil::ParseAddress(sender);
    if (!addr) return Fail(Error("Absenderadresse ungültig: " + Quote(d.AllowedSender), addr.error()));
    d.AllowedSender = ToLowerASCII(addr->Address);
  }

  std::vector<std::string> nets;
  for (const auto& entry : d.AllowedNets) {
    std::string n(TrimSpace(entry));
    // Blank entries are dropped rather than refused. Each kept entry must parse as an address or
    // network but is stored as its trimmed text.
    if (n.empty()) continue;
    if (auto p = netutil::ParseNet(n); !p) return Fail(Error("IP-Adresse/Netz ungültig: " + Quote(n), p.error()));
    nets.push_back(std::move(n));
  }
  d.AllowedNets = std::move(nets);
  // Tested after blanks are dropped, so a list of only spaces counts as empty.
  if (d.AllowNoAuth && d.AllowedNets.empty())
    return Fail("Anmeldung ohne Passwort erfordert mindestens eine erlaubte IP-Adresse");

  // Zero or negative values take the device type's defaults; the size is MaxMessageMB times kMiB.
  if (d.MaxMessageBytes <= 0) d.MaxMessageBytes = info->MaxMessageMB * model::kMiB;
  if (d.RateLimitPerMin <= 0) d.RateLimitPerMin = info->RateLimitPerMin;
  if (d.TenantID == 0) d.TenantID = DefaultTenantID;
  return Ok();
}

// Builds three groups of upper, lower, digit and lower letters joined by '-', 14 characters in
// all. The alphabets leave out I, O, l, o, 0 and 1.
std::string GeneratePassword() {
  static constexpr std::string_view kUpper = "ABCDEFGHJKLMNPQRSTUVWXYZ";
  static constexpr std::string_view kLower = "abcdefghijkmnpqrstuvwxyz";
  static constexpr std::string_view kDigits = "23456789";
  std::string out;
  for (int group = 0; group < 3; ++group) {
    if (group > 0) out += '-';
    out += Pick(kUpper);
    out += Pick(kLower);
    out += Pick(kDigits);
    out += Pick(kLower);
  }
  return out;
}

std::string Slug(std::string_view name) {
  std::string out;
  // Adds at most one '-' between words and none at the start, so a run of other characters
  // collapses into one separator.
  auto separate = [&] {
    if (!out.empty() && out.back() != '-') out += '-';
  };
  for (size_t i = 0; i < name.size();) {
    Rune r = DecodeRune(name, i);
    i += r.width;
    if (auto spelt = SpeltOut(r.value); !spelt.empty()) {
      out += spelt;
      continue;
    }
    char32_t c = r.value;
    // Only ASCII is lowercased; any other rune not in the table acts as a separator. Example:
    // "Drucker Büro 2.OG" gives "drucker-buero-2-og".
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      out += static_cast<char>(c);
    else
      separate();
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  // A name with no usable character, such as "!!!", gets the fallback.
  if (out.empty()) out = "geraet";
  if (out.size() > 40) out.resize(40);
  return out;
}

// --- store methods ------------------------------------------------------------

Result<std::vector<model::Device>> Store::Devices(const Context& ctx) {
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  // Ordered by name ignoring case, then by id; the intake's lookup of a device by address scans in
  // this order.
  auto stmt = conn->Prepare(std::string(kDeviceColumns) + " ORDER BY name COLLATE NOCASE, id");
  if (!stmt) return Fail(stmt.error());
  std::vector<model::Device> out;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    out.push_back(ScanDevice(*stmt));
  }
  return out;
}

Result<model::Device> Store::Device(const Context& ctx, int64_t id) {
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  auto stmt = conn->Prepare(std::string(kDeviceColumns) + " WHERE id=?");
  if (!stmt) return Fail(stmt.error());
  if (auto r = stmt->Bind(id); !r) return Fail(r.error());
  return QueryOneDevice(*stmt);
}

Result<model::Device> Store::DeviceByUsername(const Context& ctx, std::string_view username) {
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  // The column's NOCASE collation makes the comparison case-insensitive.
  auto stmt = conn->Prepare(std::string(kDeviceColumns) + " WHERE username=?");
  if (!stmt) return Fail(stmt.error());
  if (auto r = stmt->Bind(username); !r) return Fail(r.error());
  return QueryOneDevice(*stmt);
}

Result<std::string> Store::DevicePassword(const Context& ctx, int64_t id) {
  // The connection is released at the end of this block, before decryption.
  std::string blob;
  {
    auto conn = Acquire(ctx);
    if (!conn) return Fail(conn.error());
    auto stmt = conn->Prepare("SELECT password_enc FROM devices WHERE id=?");
    if (!stmt) return Fail(stmt.error());
    if (auto r = stmt->Bind(id); !r) return Fail(r.error());
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    if (!*row) return Fail(ErrNotFound);
    blob = stmt->Bytes(0);
  }
  return secret::UnprotectString(*sec_, blob);
}

bool Store::CheckDevicePassword(const Context& ctx, int64_t id, std::string_view password) {
  auto stored = DevicePassword(ctx, id);
  // A missing device, a decryption error and an empty stored password all count as a mismatch, so
  // an empty stored password never matches.
  if (!stored || stored->empty()) return false;
  return ConstantTimeEqual(*stored, password);
}

Result<std::string> Store::uniqueUsername(const Conn& conn, std::string_view name) {
  const std::string base = Slug(name);
  // Tries base, then base-2 up to base-999; for example, if "drucker" is taken, "drucker-2" is
  // tried next.
  for (int i = 1; i <= 999; ++i) {
    std::string candidate = i == 1 ? base : base + "-" + std::to_string(i);
    auto lookup = conn.Prepare("SELECT 1 FROM devices WHERE username=?");
    if (!lookup) return Fail(lookup.error());
    if (auto r = lookup->Bind(candidate); !r) return Fail(r.error());
    auto row = lookup->Step();
    if (!row) return Fail(row.error());
    if (!*row) return candidate;
  }
  return Fail("kein freier Benutzername gefunden");
}

Result<model::Device> Store::CreateDevice(const Context& ctx, model::Device d) {
  if (auto r = ValidateDevice(d); !r) return Fail(r.error());
  // When no password is given, a generated one is used, and the returned device carries it in
  // plain text.
  if (d.Password.empty()) d.Password = GeneratePassword();
  auto blob = sec_->Protect(d.Password);
  if (!blob) return Fail(blob.error());

  // The name search and the insert share one use of the connection, so no
  // other task of this process can take the name in between.
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  if (d.Username.empty()) {
    auto name = uniqueUsername(*conn, d.Name);
    if (!name) return Fail(name.error());
    d.Username = std::move(*name);
  }
  TimePoint now = Now();
  // Rounded to whole milliseconds, so the returned device matches what a later read gives.
  d.CreatedAt = d.UpdatedAt = FromUnixMillis(UnixMillis(now));
  std::optional<int64_t> learn;
  if (d.LearnPasswordUntil) learn = UnixMillis(*d.LearnPasswordUntil);
  auto stmt = conn->Prepare(
      "INSERT INTO devices(tenant_id, name, type, username, password_enc, allowed_nets, allow_no_auth, "
      "allowed_sender, sender_mode, reply_to_original, max_bytes, rate_limit, enabled, created_at, updated_at, "
      "learn_until) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  if (!stmt) return Fail(stmt.error());
  if (auto r = stmt->Bind(d.TenantID, d.Name, d.Type, d.Username, Blob{*blob}, internal::EncodeList(d.AllowedNets),
                          d.AllowNoAuth, d.AllowedSender, d.SenderMode, d.ReplyToOriginal, d.MaxMessageBytes,
                          d.RateLimitPerMin, d.Enabled, UnixMillis(now), UnixMillis(now), learn);
      !r)
    return Fail(r.error());
  if (auto r = stmt->Exec(); !r) return Fail(UsernameTaken(r.error(), d.Username));
  // The id comes from the last insert on this same connection.
  d.ID = sqlite3_last_insert_rowid(conn->db());
  return d;
}

Result<> Store::UpdateDevice(const Context& ctx, model::Device d) {
  if (auto r = ValidateDevice(d); !r) return r;
  std::optional<std::string> blob;
  // An empty password leaves the stored one unchanged.
  if (!d.Password.empty()) {
    auto p = sec_->Protect(d.Password);
    if (!p) return Fail(p.error());
    blob = std::move(*p);
  }
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  const int64_t now = UnixMillis(Now());
  // Row and new password together: a failure leaves neither changed.
  return conn->Transaction([&]() -> Result<> {
    auto stmt = conn->Prepare(
        "UPDATE devices SET tenant_id=?, name=?, type=?, username=?, allowed_nets=?, allow_no_auth=?, "
        "allowed_sender=?, sender_mode=?, reply_to_original=?, max_bytes=?, rate_limit=?, enabled=?, updated_at=? "
        "WHERE id=?");
    if (!stmt) return Fail(stmt.error());
    if (auto r = stmt->Bind(d.TenantID, d.Name, d.Type, d.Username, internal::EncodeList(d.AllowedNets), d.AllowNoAuth,
                            d.AllowedSender, d.SenderMode, d.ReplyToOriginal, d.MaxMessageBytes, d.RateLimitPerMin,
                            d.Enabled, now, d.ID);
        !r)
      return r;
    // ErrNotFound is returned as it is; any other failure goes through UsernameTaken.
    if (auto r = conn->MustAffect(stmt->Exec()); !r) {
      if (r.error().Is(ErrNotFound)) return r;
      return Fail(UsernameTaken(r.error(), d.Username));
    }
    if (!blob) return Ok();
    auto pw = conn->Prepare("UPDATE devices SET password_enc=?, updated_at=? WHERE id=?");
    if (!pw) return Fail(pw.error());
    if (auto r = pw->Bind(Blob{*blob}, now, d.ID); !r) return r;
    return conn->MustAffect(pw->Exec());
  });
}

Result<> Store::SetDevicePassword(const Context& ctx, int64_t id, std::string_view password) {
  auto blob = sec_->Protect(password);
  if (!blob) return Fail(blob.error());
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  auto stmt = conn->Prepare("UPDATE devices SET password_enc=?, updated_at=? WHERE id=?");
  if (!stmt) return Fail(stmt.error());
  if (auto r = stmt->Bind(Blob{*blob}, UnixMillis(Now()), id); !r) return r;
  return conn->MustAffect(stmt->Exec());
}

Result<> Store::LearnDevicePassword(const Context& ctx, int64_t id, std::string_view password) {
  auto blob = sec_->Protect(password);
  if (!blob) return Fail(blob.error());
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  // The same write clears learn_until, which ends the learning window, so the first learned
  // password is the one kept.
  auto stmt = conn->Prepare("UPDATE devices SET password_enc=?, learn_until=NULL, updated_at=? WHERE id=?");
  if (!stmt) return Fail(stmt.error());
  if (auto r = stmt->Bind(Blob{*blob}, UnixMillis(Now()), id); !r) return r;
  return conn->MustAffect(stmt->Exec());
}

Result<> Store::DeleteDevice(const Context& ctx, int64_t id) {
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  auto stmt = conn->Prepare("DELETE FROM devices WHERE id=?");
  if (!stmt) return Fail(stmt.error());
  if (auto r = stmt->Bind(id); !r) return r;
  return conn->MustAffect(stmt->Exec());
}

}  // namespace pw::store
