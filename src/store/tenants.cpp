// Tenants: the upstream delivery configuration and its protected secrets.
#include "base/text.h"
#include "store/internal.h"
#include "store/store.h"

namespace pw::store {

namespace {

// The Has… flags are computed in the query: a NULL blob counts as empty.
constexpr std::string_view kTenantColumns =
    "SELECT id, name, driver, tenant_id, client_id, auth_type, default_sender, senders, pickup_dir, "
    "cred_expires, cert_subject, cert_thumbprint, "
    "length(ifnull(secret_enc,''))>0, length(ifnull(cert_pfx_enc,''))>0, "
    "smtp_host, smtp_port, smtp_tls, smtp_username, smtp_skip_verify, "
    "length(ifnull(smtp_password_enc,''))>0 FROM tenants";

// Reads one row in kTenantColumns order. The indices must match that select list position by
// position, so adding a column means changing both.
model::Tenant ScanTenant(const Stmt& s) {
  model::Tenant t;
  t.ID = s.Int(0);
  t.Name = s.Text(1);
  t.Driver = s.Text(2);
  t.TenantID = s.Text(3);
  t.ClientID = s.Text(4);
  t.AuthType = s.Text(5);
  t.DefaultSender = s.Text(6);
  // senders holds the list as encoded text, '[]' by default.
  t.Senders = internal::DecodeList(s.Text(7));
  t.PickupDir = s.Text(8);
  // A NULL cred_expires leaves CredentialExpires unset; stored values are Unix milliseconds.
  if (auto ms = s.OptInt(9)) t.CredentialExpires = FromUnixMillis(*ms);
  t.CertificateSubject = s.Text(10);
  t.CertificateThumbprint = s.Text(11);
  // Columns 12, 13 and 19 are the computed presence flags, 1 or 0. The protected blobs themselves
  // are never selected here.
  t.HasSecret = s.Int(12) != 0;
  t.HasCertificate = s.Int(13) != 0;
  t.SMTPHost = s.Text(14);
  t.SMTPPort = s.Int(15);
  t.SMTPTLS = s.Text(16);
  t.SMTPUsername = s.Text(17);
  t.SMTPSkipVerify = s.Int(18) != 0;
  t.HasSMTPPassword = s.Int(19) != 0;
  return t;
}

// Maps an absent time to nullopt, so it binds as SQL NULL through the optional<int64_t> overload.
std::optional<int64_t> OptMillis(const std::optional<TimePoint>& t) {
  if (!t) return std::nullopt;
  return UnixMillis(*t);
}

}  // namespace

Result<model::Tenant> Store::Tenant(const Context& ctx, int64_t id) {
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  // The id filter is appended to the shared select list and bound as a parameter.
  auto stmt = conn->Prepare(std::string(kTenantColumns) + " WHERE id=?");
  if (!stmt) return Fail(stmt.error());
  if (auto r = stmt->Bind(id); !r) return Fail(r.error());
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  // A missing id is ErrNotFound rather than an empty record.
  if (!*row) return Fail(ErrNotFound);
  return ScanTenant(*stmt);
}

Result<std::vector<model::Tenant>> Store::Tenants(const Context& ctx) {
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  auto stmt = conn->Prepare(std::string(kTenantColumns) + " ORDER BY id");
  if (!stmt) return Fail(stmt.error());
  std::vector<model::Tenant> out;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    // Rows arrive in id order from the ORDER BY, and each is scanned while the statement is still
    // on it.
    out.push_back(ScanTenant(*stmt));
  }
  return out;
}

Result<> Store::SaveTenant(const Context& ctx, model::Tenant& t) {
  // The defaults are written into the caller's record, so after the call it shows what was stored,
  // including id 1 for a new tenant.
  if (t.ID == 0) t.ID = DefaultTenantID;
  if (t.Driver.empty()) t.Driver = model::upstream_driver::kGraph;
  if (t.AuthType.empty()) t.AuthType = model::auth_type::kCertificate;
  if (t.SMTPTLS.empty()) t.SMTPTLS = model::smtp_tls_mode::kAuto;
  if (t.SMTPPort == 0) t.SMTPPort = 25;

  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  // An upsert keyed on id. An existing row keeps secret_enc, cert_pfx_enc, cert_pw_enc and
  // smtp_password_enc because the SET list leaves them out.
  auto stmt = conn->Prepare(
      "INSERT INTO tenants(id, name, driver, tenant_id, client_id, auth_type, default_sender, senders, pickup_dir, "
      "cred_expires, cert_subject, cert_thumbprint, smtp_host, smtp_port, smtp_tls, smtp_username, smtp_skip_verify) "
      "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET "
      "name=excluded.name, driver=excluded.driver, tenant_id=excluded.tenant_id, client_id=excluded.client_id, "
      "auth_type=excluded.auth_type, default_sender=excluded.default_sender, senders=excluded.senders, "
      "pickup_dir=excluded.pickup_dir, cred_expires=excluded.cred_expires, cert_subject=excluded.cert_subject, "
      "cert_thumbprint=excluded.cert_thumbprint, smtp_host=excluded.smtp_host, smtp_port=excluded.smtp_port, "
      "smtp_tls=excluded.smtp_tls, smtp_username=excluded.smtp_username, "
      "smtp_skip_verify=excluded.smtp_skip_verify");
  if (!stmt) return Fail(stmt.error());
  // Seventeen values in the INSERT list's column order. A CredentialExpires of nullopt binds NULL,
  // which the upsert writes over any stored expiry.
  if (auto r =
          stmt->Bind(t.ID, t.Name, t.Driver, t.TenantID, t.ClientID, t.AuthType, t.DefaultSender,
                     internal::EncodeList(t.Senders), t.PickupDir, OptMillis(t.CredentialExpires), t.CertificateSubject,
                     t.CertificateThumbprint, t.SMTPHost, t.SMTPPort, t.SMTPTLS, t.SMTPUsername, t.SMTPSkipVerify);
      !r)
    return r;
  return stmt->Exec();
}

Result<> Store::SetTenantSecret(const Context& ctx, int64_t id, std::string_view secret,
                                std::optional<TimePoint> expires) {
  std::optional<std::string> blob;
  // Protection runs before the connection is acquired, so a slow protector does not hold the
  // connection and a failing one leaves nothing written.
  if (!secret.empty()) {
    auto p = sec_->Protect(secret);
    if (!p) return Fail(p.error());
    blob = std::move(*p);
  }
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  auto stmt = conn->Prepare(
      "UPDATE tenants SET secret_enc=?, auth_type='secret', cred_expires=coalesce(?, cred_expires) WHERE id=?");
  if (!stmt) return Fail(stmt.error());
  // The branches differ only in the first argument: the protected blob, or NULL for an empty
  // secret. Bind's argument types are fixed at compile time, so one call cannot take either.
  Result<> bound = blob ? stmt->Bind(Blob{*blob}, OptMillis(expires), id) : stmt->Bind(nullptr, OptMillis(expires), id);
  if (!bound) return bound;
  // An id with no row changes nothing and so becomes ErrNotFound.
  return conn->MustAffect(stmt->Exec());
}

Result<> Store::SetTenantCertificate(const Context& ctx, int64_t id, std::string_view pfx, std::string_view password,
                                     std::string_view subject, std::string_view thumbprint, TimePoint notAfter) {
  // The PFX is protected even when empty and bound as a Blob, so this method never writes
  // cert_pfx_enc as NULL.
  auto pfxBlob = sec_->Protect(pfx);
  if (!pfxBlob) return Fail(pfxBlob.error());
  std::optional<std::string> pwBlob;
  if (!password.empty()) {
    auto p = sec_->Protect(password);
    if (!p) return Fail(p.error());
    pwBlob = std::move(*p);
  }
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  auto stmt = conn->Prepare(
      "UPDATE tenants SET cert_pfx_enc=?, cert_pw_enc=?, auth_type='certificate', cert_subject=?, "
      "cert_thumbprint=?, cred_expires=? WHERE id=?");
  if (!stmt) return Fail(stmt.error());
  // Same split as in SetTenantSecret: the password column gets its blob, or NULL when the password
  // was empty.
  Result<> bound = pwBlob ? stmt->Bind(Blob{*pfxBlob}, Blob{*pwBlob}, subject, thumbprint, UnixMillis(notAfter), id)
                          : stmt->Bind(Blob{*pfxBlob}, nullptr, subject, thumbprint, UnixMillis(notAfter), id);
  if (!bound) return bound;
  return conn->MustAffect(stmt->Exec());
}

Result<> Store::SetSMTPPassword(const Context& ctx, int64_t id, std::string_view password) {
  std::optional<std::string> blob;
  if (!password.empty()) {
    auto p = sec_->Protect(password);
    if (!p) return Fail(p.error());
    blob = std::move(*p);
  }
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  auto stmt = conn->Prepare("UPDATE tenants SET smtp_password_enc=? WHERE id=?");
  if (!stmt) return Fail(stmt.error());
  // NULL clears the stored SMTP password; the row must still exist for MustAffect to succeed.
  Result<> bound = blob ? stmt->Bind(Blob{*blob}, id) : stmt->Bind(nullptr, id);
  if (!bound) return bound;
  return conn->MustAffect(stmt->Exec());
}

Result<model::TenantSecrets> Store::TenantSecrets(const Context& ctx, int64_t id) {
  // The blobs are copied out as bytes so they outlive the statement and the connection.
  std::string secret, pfx, pw, smtp;
  {
    auto conn = Acquire(ctx);
    if (!conn) return Fail(conn.error());
    auto stmt =
        conn->Prepare("SELECT secret_enc, cert_pfx_enc, cert_pw_enc, smtp_password_enc FROM tenants WHERE id=?");
    if (!stmt) return Fail(stmt.error());
    if (auto r = stmt->Bind(id); !r) return Fail(r.error());
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    if (!*row) return Fail(ErrNotFound);
    // A NULL column reads as empty, the same as a zero-length blob.
    secret = stmt->Bytes(0);
    pfx = stmt->Bytes(1);
    pw = stmt->Bytes(2);
    smtp = stmt->Bytes(3);
  }
  // Unprotected after the connection is free again: the protector may be
  // slow, and no other task should wait for it.
  model::TenantSecrets out;
  // The PFX is unprotected only when bytes were stored. The other three secrets go through
  // UnprotectString whatever their length.
  auto clientSecret = secret::UnprotectString(*sec_, secret);
  if (!clientSecret) return Fail(clientSecret.error());
  out.ClientSecret = std::move(*clientSecret);
  if (!pfx.empty()) {
    auto p = sec_->Unprotect(pfx);
    if (!p) return Fail(p.error());
    out.CertificatePFX = std::move(*p);
  }
  auto certPw = secret::UnprotectString(*sec_, pw);
  if (!certPw) return Fail(certPw.error());
  out.CertificatePassword = std::move(*certPw);
  auto smtpPw = secret::UnprotectString(*sec_, smtp);
  if (!smtpPw) return Fail(smtpPw.error());
  out.SMTPPassword = std::move(*smtpPw);
  // Every failure above returns before this line, so a caller never receives a partly filled
  // record.
  return out;
}

}  // namespace pw::store
