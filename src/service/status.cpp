/*
 * Builds the status report. App::status first gathers the fixed facts from the app's members:
 * version, host, listener addresses, TLS, paths, bans and ports. It then reads today's counters,
 * the last log entries and the default tenant from the store, and finally passes the filled report
 * to addWarnings. addWarnings works only from ListenerError, Tenant and Stats, so these must be
 * set before it runs. expiryText supplies the credential sentence that addWarnings uses.
 */
#include "service/status.h"

#include <fmt/format.h>

#include "base/text.h"
#include "brand/brand.h"
#include "service/app.h"
#include "service/mail.h"

namespace pw::service {

// Both the difference and one day are converted to the same Duration ticks before dividing, so 47
// hours ahead gives 1 and 49 hours ahead gives 2.
int64_t WholeDaysLeft(TimePoint now, TimePoint expires) {
  // Integer division truncates toward zero, as the rule asks.
  return std::chrono::duration_cast<Duration>(expires - now).count() /
         std::chrono::duration_cast<Duration>(std::chrono::hours(24)).count();
}

std::string expiryText(const model::Tenant& tenant, int64_t days) {
  // Only the certificate auth type gets the certificate wording; every other auth type is called a
  // client secret.
  const char* subject = tenant.AuthType == model::auth_type::kCertificate ? "Das Zertifikat" : "Das Client Secret";
  // Without an expiry the date becomes empty instead of failing, leaving a gap where the date
  // goes.
  const std::string date = tenant.CredentialExpires ? GermanDate(*tenant.CredentialExpires) : "";
  // Zero days counts as not yet expired and reads "läuft in 0 Tagen ab".
  if (days < 0)
    return fmt::format("{} ist seit {} abgelaufen. Mails können nicht mehr gesendet werden.", subject, date);
  return fmt::format("{} läuft in {} Tagen ab ({}).", subject, days, date);
}

void addWarnings(Status& s, TimePoint now, int64_t expiryWarnDays) {
  // Both outputs are reset first, so calling this again on the same report does not duplicate
  // warnings or keep stale days.
  s.Warnings.clear();
  s.CredentialDays.reset();
  if (!s.ListenerError.empty()) s.Warnings.push_back({std::string(warning_kind::kListener), s.ListenerError, 0});
  s.TenantConfigured = model::Configured(s.Tenant ? &*s.Tenant : nullptr);
  // Days are computed only for the Graph driver with a known expiry; otherwise CredentialDays
  // stays empty and no credential warning is added.
  if (s.Tenant && s.Tenant->Driver == model::upstream_driver::kGraph && s.Tenant->CredentialExpires) {
    const int64_t days = WholeDaysLeft(now, *s.Tenant->CredentialExpires);
    s.CredentialDays = days;
    // Warns at or below the horizon, expired credentials included: with a horizon of 14, 14 days
    // warns and 15 does not, while -3 warns.
    if (expiryWarnDays >= days)
      s.Warnings.push_back({std::string(warning_kind::kCredential), expiryText(*s.Tenant, days), days});
  }
  if (!s.TenantConfigured)
    s.Warnings.push_back({std::string(warning_kind::kTenant),
                          "Der Versand (Microsoft 365 oder SMTP-Server) ist noch nicht eingerichtet.", 0});
  if (s.Stats.Unknown > 0)
    s.Warnings.push_back({std::string(warning_kind::kUnknown),
                          fmt::format("{} unbekannte(s) Gerät(e) versuchen, Mails zu senden.", s.Stats.Unknown), 0});
  if (s.Stats.DeadLetters > 0)
    s.Warnings.push_back({std::string(warning_kind::kDeadLetter),
                          fmt::format("{} Mail(s) konnten nicht zugestellt werden und warten in der Warteschlange.",
                                      s.Stats.DeadLetters),
                          0});
}

Result<Status> App::status(const Context& ctx) {
  Status s;
  s.Version = std::string(brand::Version);
  s.Platform = Platform();
  s.Hostname = ComputerHostname();
  s.StartedAt = started_;
  s.Listeners = smtp_->Addresses();
  s.TLS = tls_->Current();
  s.LogDir = paths_.Logs;
  s.DataDir = paths_.Data;
  s.ServerIP = serverAddress({});
  // Each ban end becomes RFC 3339 text; the map holds one entry per address.
  for (const auto& [ip, until] : bans_->List()) s.Bans[ip] = RFC3339Seconds(until);
  s.Ports = listenerPorts().Ports;
  s.ListenerError = ListenerError();

  // A failing counter or log query fails the whole report, whereas a missing tenant only leaves
  // Tenant empty.
  auto stats = store_->Stats(ctx);
  if (!stats) return Fail(stats.error());
  s.Stats = *stats;
  store::LogFilter recent;
  recent.Limit = 8;
  auto rows = store_->LogEntries(ctx, recent);
  if (!rows) return Fail(rows.error());
  s.Recent = std::move(*rows);
  if (auto tenant = store_->Tenant(ctx, store::DefaultTenantID); tenant) s.Tenant = std::move(*tenant);

  // Runs last because the warnings are derived from the ListenerError, Stats and Tenant filled
  // above.
  addWarnings(s, SystemClock::Instance().Now(), Settings().ExpiryWarnDays);
  return s;
}

}  // namespace pw::service
