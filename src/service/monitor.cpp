#include "service/monitor.h"

#include <fmt/format.h>

#include "base/text.h"
#include "mimeutil/address.h"
#include "service/mail.h"
#include "service/status.h"

namespace pw::service {

Monitor::Monitor(MonitorConfig cfg) : cfg_(std::move(cfg)) {
  if (cfg_.Clock == nullptr) cfg_.Clock = &SystemClock::Instance();
  if (!cfg_.Sleep) cfg_.Sleep = [](const Context& ctx, Duration d) { return ctx.SleepFor(d); };
}

void Monitor::Run(const Context& ctx) {
  Duration wait = FirstPass;
  for (;;) {
    if (!cfg_.Sleep(ctx, wait) || ctx.Cancelled()) return;
    housekeeping(ctx);
    // Measured from the end of the pass, so passes never pile up.
    wait = PassInterval;
  }
}

void Monitor::housekeeping(const Context& ctx) {
  const model::Settings settings = cfg_.Settings();
  auto purged = cfg_.Store->PurgeLog(ctx, settings.LogRetentionDays);
  if (!purged)
    cfg_.Log->Error("Protokoll bereinigen fehlgeschlagen", {{"fehler", purged.error()}});
  else if (*purged > 0)
    cfg_.Log->Info("Alte Protokolleinträge gelöscht",
                   {{"anzahl", *purged}, {"aufbewahrungTage", settings.LogRetentionDays}});
  (void)cfg_.Store->PurgeUnknown(ctx, UnknownRetentionDays);
  auto tenants = cfg_.Store->Tenants(ctx);
  if (!tenants) return;
  for (const auto& t : *tenants) checkExpiry(ctx, t, settings);
}

void Monitor::checkExpiry(const Context& ctx, const model::Tenant& tenant, const model::Settings& settings) {
  if (tenant.Driver != model::upstream_driver::kGraph || !tenant.CredentialExpires) return;
  const TimePoint t = now();
  const int64_t days = WholeDaysLeft(t, *tenant.CredentialExpires);
  if (settings.ExpiryWarnDays < days) return;
  const std::string key = fmt::format("notice.expiry.{}", tenant.ID);
  const std::string today = DateISO(t);
  if (auto last = cfg_.Store->KV(ctx, key); last && *last == today) return;
  // Written before the notice: a mail that fails is not retried the same day.
  (void)cfg_.Store->SetKV(ctx, key, today);

  const std::string text = "Postwerft: " + expiryText(tenant, days) +
                           " Bitte in der Postwerft-Konfiguration unter „Microsoft 365“ erneuern.";
  cfg_.Log->Warn(text);
  cfg_.SysLog->Warning(text);
  // An expired credential cannot send the mail that reports it.
  if (settings.NotifyByMail && !settings.AdminEmail.empty() && !tenant.DefaultSender.empty() && days >= 0) {
    if (auto r = notify(ctx, tenant, settings.AdminEmail, "Postwerft: Zugangsdaten laufen ab", text); !r)
      cfg_.Log->Error("Benachrichtigung an Admin fehlgeschlagen", {{"an", settings.AdminEmail}, {"fehler", r.error()}});
  }
}

Result<> Monitor::notify(const Context& ctx, const model::Tenant& tenant, const std::string& recipient,
                         const std::string& subject, const std::string& text) {
  // The setting may carry a display name; the envelope and the To field
  // take the bare address. An import stores settings and tenant unchecked,
  // so neither may bring a line break into the mail or the SMTP dialogue.
  auto addr = mimeutil::ParseAddress(recipient);
  if (!addr) return Fail(Error("Admin-Adresse ungültig", addr.error()));
  const std::string to = addr->Address;
  if (!lineSafe(tenant.DefaultSender)) return Fail(Error("Standard-Absender ungültig: " + Quote(tenant.DefaultSender)));
  std::string data = composeMail(tenant.DefaultSender, to, subject, now(),
                                 fmt::format("{}\r\n\r\nServer: {}\r\n", text, cfg_.Hostname));
  auto sender = cfg_.Sender(ctx, tenant.ID);
  if (!sender) return Fail(sender.error());
  auto sent = (*sender)->Send(ctx, memoryMessage(tenant.DefaultSender, to, std::move(data)));
  if (!sent) return Fail(sent.error());
  return Ok();
}

}  // namespace pw::service
