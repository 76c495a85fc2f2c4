/*
 * Applies settings and tenant changes and runs the two upstream tests. validateSettings and
 * normaliseTenant check and normalise input without side effects of their own; saveSettings and
 * saveTenant call them first, then write to the store, and only afterwards touch running state
 * (the settings copy, a listener restart, the sender cache, the queue worker). testConnection and
 * testMail build the configured upstream sender and turn every failure into a TestResult with a
 * German message instead of an error. testMail also records each attempt in the mail log.
 */
#include "service/changes.h"

#include <fmt/format.h>

#include <set>

#include "base/json.h"
#include "base/text.h"
#include "brand/brand.h"
#include "graph/token.h"
#include "mimeutil/address.h"
#include "model/json.h"
#include "netutil/netutil.h"
#include "queue/worker.h"
#include "service/app.h"
#include "service/mail.h"
#include "smtp/base64.h"
#include "tlsutil/x509.h"
#include "upstream/smtprelay/smtprelay.h"

namespace pw::service {

namespace {

using namespace std::chrono_literals;

// Upper bounds for each test step: the SMTP relay test, the Graph token fetch, and a whole test
// mail including the log write that follows it.
constexpr Duration SMTPTestLimit = 45s;
constexpr Duration GraphTestLimit = 30s;
constexpr Duration TestMailLimit = 120s;

// TCP port range: 0, negatives and anything above 65535 are refused.
bool validPort(int64_t port) {
  return port >= 1 && port <= 65535;
}

}  // namespace

// --- pure rules ------------------------------------------------------------------

Result<> validateSettings(model::Settings& s) {
  std::set<std::string> seen;
  for (const auto& l : s.Listeners) {
    if (!validPort(l.Port)) return Fail(Error(fmt::format("ungültiger Port {}", l.Port)));
    if (!seen.insert(fmt::format("{}:{}", l.BindAddress, l.Port)).second)
      return Fail(Error(fmt::format("Port {} ist doppelt eingetragen", l.Port)));
    // An empty bind address is allowed and skips the parse; anything else must parse as a network
    // address.
    if (!l.BindAddress.empty()) {
      if (auto net = netutil::ParseNet(l.BindAddress); !net)
        return Fail(Error("Bind-Adresse ungültig: " + Quote(l.BindAddress), net.error()));
    }
  }
  if (s.LogRetentionDays < 1 || s.LogRetentionDays > 3650)
    return Fail(Error("Aufbewahrung muss zwischen 1 und 3650 Tagen liegen"));
  if (!s.AdminEmail.empty()) {
    if (auto addr = mimeutil::ParseAddress(s.AdminEmail); !addr)
      return Fail(Error("Admin-Adresse ungültig", addr.error()));
  }
  // Defaults are filled in only after every check passed, and they change the caller's settings. A
  // value of 0 or below counts as unset, e.g. BanMinutes 0 becomes the default's BanMinutes, while
  // 5 stays 5.
  const model::Settings d = model::DefaultSettings();
  auto orDefault = [](int64_t& v, int64_t def) {
    if (v <= 0) v = def;
  };
  orDefault(s.BanMaxFailures, d.BanMaxFailures);
  orDefault(s.BanWindowMinutes, d.BanWindowMinutes);
  orDefault(s.BanMinutes, d.BanMinutes);
  orDefault(s.MaxAttempts, d.MaxAttempts);
  orDefault(s.ExpiryWarnDays, d.ExpiryWarnDays);
  return Ok();
}

// Packs the four inputs into one JSON array in fixed order, so a change to any listener field that
// ToJson writes, or to the thumbprint, LegacyTLS or Hostname, changes the text; other settings
// never cause a restart.
std::string listenerFingerprint(const model::Settings& s) {
  json::Json listeners = json::Json::array();
  for (const auto& l : s.Listeners) listeners.push_back(model::ToJson(l));
  return json::Dump(json::Json::array({listeners, s.TLSThumbprint, s.LegacyTLS, s.Hostname}));
}

Result<> normaliseTenant(TenantSave& req, const SelfCheck& isSelf) {
  model::Tenant& t = req.Tenant;
  // The tenant is always stored under the default ID, whatever ID the request carried.
  t.ID = store::DefaultTenantID;
  t.TenantID = std::string(TrimSpace(t.TenantID));
  t.ClientID = std::string(TrimSpace(t.ClientID));
  t.SMTPHost = std::string(TrimSpace(t.SMTPHost));
  // Only the default sender and the sender list are lowercased; the host, tenant ID and client ID
  // are only trimmed.
  t.DefaultSender = ToLowerASCII(TrimSpace(t.DefaultSender));
  if (t.Driver == model::upstream_driver::kSMTP) {
    if (t.SMTPHost.empty()) return Fail(Error("Bitte den SMTP-Server eintragen"));
    if (!validPort(t.SMTPPort)) return Fail(Error(fmt::format("ungültiger Port {} für den SMTP-Server", t.SMTPPort)));
    // An empty TLS mode means auto; any value outside the four known modes is refused.
    if (t.SMTPTLS.empty()) t.SMTPTLS = std::string(model::smtp_tls_mode::kAuto);
    using namespace model::smtp_tls_mode;
    if (t.SMTPTLS != kAuto && t.SMTPTLS != kTLS && t.SMTPTLS != kStartTLS && t.SMTPTLS != kNone)
      return Fail(Error("unbekannte Verschlüsselung " + Quote(t.SMTPTLS)));
    // isSelf may be an empty function, in which case the mail-loop check is skipped.
    if (isSelf && isSelf(t.SMTPHost, t.SMTPPort))
      return Fail(Error("Der SMTP-Server zeigt auf Postwerft selbst – das würde eine Mail-Schleife erzeugen"));
  }
  if (!t.DefaultSender.empty()) {
    if (auto addr = mimeutil::ParseAddress(t.DefaultSender); !addr)
      return Fail(Error("Standard-Absender ungültig: " + Quote(t.DefaultSender), addr.error()));
  }
  // Entries are trimmed and lowercased; blank ones are dropped and duplicates are kept in their
  // order.
  std::vector<std::string> senders;
  for (const auto& s : t.Senders) {
    std::string v = ToLowerASCII(TrimSpace(s));
    if (!v.empty()) senders.push_back(std::move(v));
  }
  t.Senders = std::move(senders);
  // A request expiry overwrites the tenant's only for secret sign-in; when none is sent, the
  // tenant's own CredentialExpires stays.
  if (t.AuthType == model::auth_type::kSecret && req.SecretExpires) t.CredentialExpires = req.SecretExpires;
  return Ok();
}

std::string testMailText(std::string_view from, std::string_view to, TimePoint now, std::string_view hostname) {
  return composeMail(from, to, fmt::format("{} Testmail", brand::kProduct), now,
                     fmt::format("Diese Testmail wurde von {} auf {} gesendet.\r\n"
                                 "Wenn sie angekommen ist, funktioniert der Versand über Microsoft 365.\r\n",
                                 brand::kProduct, hostname));
}

// Any driver other than SMTP and Pickup is reported as Microsoft 365.
std::string testMailTarget(const model::Tenant& tenant) {
  if (tenant.Driver == model::upstream_driver::kSMTP) return "den SMTP-Server " + tenant.SMTPHost;
  if (tenant.Driver == model::upstream_driver::kPickup) return "den Pickup-Ordner";
  return "Microsoft 365";
}

// --- settings ----------------------------------------------------------------------

Result<model::Settings> App::saveSettings(const Context& ctx, model::Settings settings) {
  // Validation fills in defaults on this copy, so the stored and returned settings carry them.
  if (auto r = validateSettings(settings); !r) return Fail(r.error());
  // The previous settings are read before saving so that the listener fingerprints can be
  // compared; the in-memory copy is replaced only after the store accepted the new one.
  const model::Settings old = Settings();
  if (auto r = store_->SaveSettings(ctx, settings); !r) return Fail(r.error());
  setSettings(settings);
  // Listeners restart only when a field they depend on changed; the restart runs asynchronously,
  // so this call returns before it finishes.
  if (listenerFingerprint(old) != listenerFingerprint(settings)) {
    log_->Info("SMTP-Einstellungen geändert, Listener werden neu gestartet");
    restartListenersAsync();
  }
  return settings;
}

// --- tenant --------------------------------------------------------------------------

Result<model::Tenant> App::saveTenant(const Context& ctx, TenantSave req) {
  // The self check captures ctx by reference and is used only inside normaliseTenant, during this
  // call.
  auto self = [&](const std::string& host, int64_t port) { return isSelf(ctx, host, port); };
  if (auto r = normaliseTenant(req, self); !r) return Fail(r.error());
  model::Tenant& t = req.Tenant;

  std::string pfx;
  tlsutil::CertInfo cert;
  // The certificate is decoded and opened with its password before anything is stored, so a broken
  // file or a wrong password leaves the store untouched.
  if (!req.PFXBase64.empty()) {
    // Base64 as files and text areas hand it over: line breaks do not count.
    std::string text;
    for (char c : req.PFXBase64)
      if (c != '\r' && c != '\n') text += c;
    auto decoded = smtp::Base64Decode(text);
    if (!decoded) return Fail(Error("Zertifikatsdatei ist beschädigt", decoded.error()));
    pfx = std::move(*decoded);
    auto pair = graph::ParsePFX(pfx, req.PFXPassword);
    if (!pair) return Fail(pair.error());
    // Subject, thumbprint and expiry come from the first certificate in the parsed chain.
    cert = tlsutil::Info(pair->chain.front().get());
  }

  // Separate store operations: what was stored before a failure stays.
  if (auto r = store_->SaveTenant(ctx, t); !r) return Fail(r.error());
  // Set when a certificate or a secret was stored; the SMTP password does not count.
  bool credentials = false;
  if (!pfx.empty()) {
    if (auto r =
            store_->SetTenantCertificate(ctx, t.ID, pfx, req.PFXPassword, cert.Subject, cert.Thumbprint, cert.NotAfter);
        !r)
      return Fail(r.error());
    credentials = true;
  }
  if (!req.ClientSecret.empty()) {
    if (auto r = store_->SetTenantSecret(ctx, t.ID, req.ClientSecret, req.SecretExpires); !r) return Fail(r.error());
    credentials = true;
  }
  // An empty password is written only when clearing was asked for; otherwise an empty field leaves
  // the stored password as it is.
  if (!req.SMTPPassword.empty() || req.ClearSMTPPassword) {
    if (auto r = store_->SetSMTPPassword(ctx, t.ID, req.SMTPPassword); !r) return Fail(r.error());
  }
  if (credentials) {
    // Storing a credential sets its own sign-in type and expiry; the
    // requested type wins, and a secret keeps the expiry it was sent with.
    if (auto stored = store_->Tenant(ctx, t.ID); stored) {
      bool changed = false;
      if (stored->AuthType != t.AuthType) {
        stored->AuthType = t.AuthType;
        changed = true;
      }
      // Only with secret sign-in and no expiry in this request: if storing the secret changed the
      // stored expiry, the one the tenant record in the request carried is put back.
      if (t.AuthType == model::auth_type::kSecret && !req.SecretExpires && t.CredentialExpires &&
          stored->CredentialExpires != t.CredentialExpires) {
        stored->CredentialExpires = t.CredentialExpires;
        changed = true;
      }
      // A failure of this second save is ignored; the credentials themselves are already stored.
      if (changed) (void)store_->SaveTenant(ctx, *stored);
    }
  }

  // Cached sender data is dropped and the queue worker is woken, so waiting mail is retried with
  // the new connection.
  invalidateSenders();
  worker_->Wake();
  log_->Info("Microsoft-365-Verbindung gespeichert",
             {{"tenant", t.TenantID}, {"anwendung", t.ClientID}, {"art", t.AuthType}});
  // Returns the tenant as read back from the store, including what the credential calls set.
  return store_->Tenant(ctx, store::DefaultTenantID);
}

// --- tests ---------------------------------------------------------------------------

TestResult App::testConnection(const Context& ctx) {
  // Build failures become a failed result with the classified error text instead of an error.
  auto built = build(ctx, store::DefaultTenantID);
  if (!built) return TestResult{false, upstream::Classify(built.error()).Text(), ""};
  // An SMTP relay sender is tested directly; the success text names host and port, plus the user
  // name when one is set.
  if (auto* relay = dynamic_cast<upstream::smtprelay::Sender*>(built->sender.get())) {
    if (auto r = relay->Test(ctx.WithTimeout(SMTPTestLimit)); !r)
      return TestResult{false, upstream::Classify(r.error()).Text(), ""};
    const auto& cfg = relay->config();
    std::string msg = fmt::format("Verbindung zu {}:{} erfolgreich", cfg.Host, cfg.Port);
    if (!cfg.Username.empty()) msg += ", Anmeldung als " + cfg.Username + " erfolgreich";
    return TestResult{true, msg + ".", ""};
  }
  // With a token source, only getting a Microsoft 365 token is tested, not whether the app may
  // send as a mailbox.
  if (built->tokens) {
    if (auto token = built->tokens->Token(ctx.WithTimeout(GraphTestLimit)); !token)
      return TestResult{false, graph::TranslateTokenError(token.error()).Text(), ""};
    return TestResult{true,
                      "Anmeldung bei Microsoft 365 erfolgreich. Ob die App als ein bestimmtes Postfach senden darf, "
                      "zeigt eine Testmail.",
                      ""};
  }
  // Reached when neither an SMTP relay nor a token source was built; this is reported as the
  // pickup driver.
  return TestResult{true, "Pickup-Treiber aktiv: Mails werden als .eml-Datei abgelegt.", ""};
}

TestResult App::testMail(const Context& ctx, const std::string& fromParam, const std::string& toParam) {
  auto tenant = store_->Tenant(ctx, store::DefaultTenantID);
  if (!tenant) return TestResult{false, "Der Versand ist noch nicht eingerichtet.", ""};
  // Sender fallback: the given address, then the tenant's default sender, then, for the SMTP
  // driver only, the login user name.
  std::string from = fromParam;
  if (from.empty()) from = tenant->DefaultSender;
  if (from.empty() && tenant->Driver == model::upstream_driver::kSMTP) from = tenant->SMTPUsername;
  if (from.empty() || toParam.empty()) return TestResult{false, "Absender und Empfänger angeben.", ""};
  // The sender is not checked as an address, but it must not smuggle
  // header fields or SMTP commands in.
  if (!lineSafe(from)) return TestResult{false, "Absenderadresse ungültig.", ""};
  auto addr = mimeutil::ParseAddress(toParam);
  if (!addr) return TestResult{false, "Empfängeradresse ungültig.", ""};
  // A recipient given with a display name is sent to its bare address.
  const std::string to = addr->Address;

  // The date is the system clock's current time; the size is taken before the text is moved into
  // the message.
  std::string data = testMailText(from, to, SystemClock::Instance().Now(), ComputerHostname());
  const auto size = static_cast<int64_t>(data.size());
  auto sender = buildSender(ctx, store::DefaultTenantID);
  if (!sender) return TestResult{false, upstream::Classify(sender.error()).Text(), ""};

  // One 120-second limit covers both the send and the log write that follows.
  const Context limit = ctx.WithTimeout(TestMailLimit);
  auto sent = (*sender)->Send(limit, memoryMessage(from, to, std::move(data)));

  // Test mails are logged under device ID 0 with a fixed device name and client IP, which sets
  // them apart from device traffic.
  model::LogEntry entry;
  entry.DeviceID = 0;
  entry.DeviceName = "Testmail";
  entry.ClientIP = "lokal";
  entry.Subject = fmt::format("{} Testmail", brand::kProduct);
  entry.From = from;
  entry.To = to;
  entry.Size = size;
  // On failure the classified text and request ID go to the log entry, the service log and the
  // result alike; the log write's result is ignored.
  if (!sent) {
    upstream::Error e = upstream::Classify(sent.error());
    entry.Status = std::string(model::log_status::kFailed);
    entry.Error = e.Text();
    entry.RequestID = e.RequestID;
    (void)store_->AddLog(limit, entry);
    log_->Warn("Testmail fehlgeschlagen",
               {{"von", from}, {"an", to}, {"fehler", e.Text()}, {"requestId", e.RequestID}});
    return TestResult{false, e.Text(), e.RequestID};
  }
  entry.Status = std::string(model::log_status::kSent);
  entry.RequestID = sent->RequestID;
  (void)store_->AddLog(limit, entry);
  log_->Info("Testmail gesendet", {{"von", from}, {"an", to}, {"requestId", sent->RequestID}});
  // The result names sender, recipient and where the mail was handed over, and carries the
  // upstream request ID.
  return TestResult{true,
                    fmt::format("Testmail von {} an {} wurde an {} übergeben.", from, to, testMailTarget(*tenant)),
                    sent->RequestID};
}

}  // namespace pw::service
