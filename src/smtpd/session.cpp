/*
 * Implements the intake's per-connection Session. A sender is identified by a PLAIN or LOGIN login
 * against the store's devices or, without login, by a device that allows unauthenticated sending
 * from the client's network. MAIL FROM then runs the policy checks, Rcpt collects recipients, and
 * Data rewrites the header, writes a spool file and adds the queue row. All sessions share one
 * Shared object through a shared_ptr; it holds the IntakeConfig, a fallback rate limiter and a
 * pointer back to the Server for the host name. Policy refusals go through reject, which logs,
 * writes a rejected-mail row and returns the SMTP reply.
 */
#include "smtpd/session.h"

#include <fmt/format.h>

#include "base/text.h"
#include "mimeutil/address.h"
#include "mimeutil/header.h"
#include "netutil/netutil.h"
#include "smtp/data.h"
#include "smtp/reply.h"
#include "smtpd/policy.h"

namespace pw::smtpd {

namespace {

using applog::Attr;
using model::Device;

constexpr std::string_view kProduct = "Postwerft";

// What all sessions of the intake share.
struct Shared {
  IntakeConfig cfg;
  // Created by New only when cfg.Rate is null, so Rate() always has a limiter to use.
  std::unique_ptr<bans::RateLimiter> ownRate;  // when the core gave none
  // Set by New right after the Server is constructed and before New returns it.
  Server* server = nullptr;                    // for the announced host name

  [[nodiscard]] bans::RateLimiter& Rate() const { return cfg.Rate != nullptr ? *cfg.Rate : *ownRate; }
  [[nodiscard]] const applog::Logger& Log() const { return cfg.Log ? *cfg.Log : applog::Logger::Discard(); }
};

class IntakeSession final : public smtpd::Session {
 public:
  // ipText_ falls back to the connection's own text form when the remote address does not parse,
  // so logs, bans and store rows always have a value.
  IntakeSession(std::shared_ptr<const Shared> shared, Conn& conn, const model::Listener& listener)
      : sh_(std::move(shared)),
        conn_(conn),
        listener_(listener),
        ip_(netutil::AddrFromNet(conn.RemoteAddr())),
        ipText_(ip_.IsValid() ? ip_.String() : conn.RemoteIP()) {}

  std::vector<std::string> AuthMechanisms() override { return {"PLAIN", "LOGIN"}; }

  Result<std::unique_ptr<SASLServer>> Auth(std::string_view mechanism) override {
    if (mechanism == "LOGIN")
      return NewLoginServer([this](std::string_view user, std::string_view pass) { return authenticate(user, pass); });
    if (mechanism == "PLAIN")
      return NewPlainServer(
          [this](std::string_view identity, std::string_view user, std::string_view pass) -> Result<> {
            // An authorization identity is accepted only when it is empty or equal to the user
            // name. A mismatch goes through authFail and so counts toward a ban.
            if (!identity.empty() && identity != user)
              return Fail(authFail(user, "Identität und Benutzername unterscheiden sich"));
            return authenticate(user, pass);
          });
    return Fail(ErrAuthUnknownMechanism());
  }

  Result<> Mail(std::string_view sender, const MailOptions& opts) override;
  Result<> Rcpt(std::string_view to) override;
  Result<> Data(Reader& message) override;

  // The envelope is always cleared. A device found by address is dropped so the next MAIL looks it
  // up again, while a logged-in device is kept for the rest of the connection.
  void Reset() override {
    from_.clear();
    rcpts_.clear();
    if (!authed_) device_.reset();
  }

  void Logout() override {}

 private:
  [[nodiscard]] const IntakeConfig& cfg() const { return sh_->cfg; }
  [[nodiscard]] const applog::Logger& log() const { return sh_->Log(); }
  [[nodiscard]] TimePoint now() const { return cfg().clock->Now(); }
  [[nodiscard]] bool isTLS() const { return conn_.IsTLS(); }

  Result<> authenticate(std::string_view user, std::string_view pass);
  bool learnPassword(const Device& device, std::string_view pass);
  Error authFail(std::string_view user, std::string reason);
  void recordUnknown(std::string_view user, std::string_view sender, std::string_view reason);
  Result<std::optional<Device>> deviceForIP();
  Error reject(const Error& reply, const std::string& reason, const Device* device,
               std::initializer_list<Attr> extra = {});
  // bytes is the count read when the limit was passed, hence "more than" in the text.
  Error tooLarge(const Device& device, int64_t bytes) {
    return reject(smtp::ReplyError(552, {5, 3, 4}, "Nachricht zu groß"),
                  fmt::format("Nachricht zu groß: mehr als {} (erlaubt: {})", humanSize(bytes),
                              humanSize(device.MaxMessageBytes)),
                  &device);
  }

  std::shared_ptr<const Shared> sh_;
  Conn& conn_;
  // Held by value, so the session does not depend on the lifetime of the settings entry it came
  // from.
  const model::Listener listener_;
  const netutil::Addr ip_;
  const std::string ipText_;
  // Set by a login or by MAIL; Rcpt and Data refuse to run while it is empty.
  std::optional<Device> device_;
  bool authed_ = false;
  std::string from_;
  std::vector<std::string> rcpts_;
};

// --- login -------------------------------------------------------------------------

Result<> IntakeSession::authenticate(std::string_view user, std::string_view pass) {
  Context ctx;
  auto device = cfg().Store->DeviceByUsername(ctx, user);
  // An unknown user is recorded and counted as a failed attempt. Any other store error gives a
  // temporary 454 without counting, so a store outage does not ban clients.
  if (!device) {
    if (device.error().Is(store::ErrNotFound)) {
      recordUnknown(user, "", "Anmeldung mit unbekanntem Benutzer");
      return Fail(authFail(user, "unbekannter Benutzer"));
    }
    return Fail(smtp::ReplyError(454, {4, 7, 0}, "Temporärer Fehler bei der Anmeldung"));
  }
  // The stored password is checked first; only on a mismatch is learning tried, which stores this
  // password instead. Enabled is tested only after the password, so a wrong password gets the same
  // reason whether the device is disabled or not.
  if (!cfg().Store->CheckDevicePassword(ctx, device->ID, pass) && !learnPassword(*device, pass))
    return Fail(authFail(user, "falsches Passwort"));
  if (!device->Enabled) return Fail(authFail(user, "Gerät ist deaktiviert"));
  if (cfg().Bans != nullptr) cfg().Bans->Success(ipText_);
  device_ = *device;
  authed_ = true;
  log().Debug("Gerät angemeldet", {{"geraet", device->Name}, {"ip", ipText_}});
  return Ok();
}

bool IntakeSession::learnPassword(const Device& device, std::string_view pass) {
  // Learning applies only while LearnPasswordUntil lies in the future, for an enabled device, a
  // non-empty password and a client inside the device's AllowedNets. A device with no nets can
  // never learn.
  if (!device.LearnPasswordUntil || now() > *device.LearnPasswordUntil) return false;
  if (!device.Enabled || pass.empty()) return false;
  if (device.AllowedNets.empty() || !netutil::Contains(device.AllowedNets, ip_)) return false;
  if (auto r = cfg().Store->LearnDevicePassword(Context(), device.ID, pass); !r) {
    log().Error("Passwort konnte nicht übernommen werden", {{"geraet", device.Name}, {"fehler", r.error()}});
    return false;
  }
  log().Info("Passwort vom Gerät übernommen",
             {{"geraet", device.Name}, {"benutzer", device.Username}, {"ip", ipText_}});
  return true;
}

Error IntakeSession::authFail(std::string_view user, std::string reason) {
  if (cfg().Bans != nullptr) {
    // Each failure is counted for the address. When that makes it banned, the end time is logged
    // and added to the logged reason. The client still gets the plain auth-failure reply; the ban
    // takes effect at its next connection through BanListener, which New wires to the same list.
    bans::BanState ban = cfg().Bans->Fail(ipText_);
    if (ban.banned) {
      log().Warn("IP wegen zu vieler Fehlversuche gesperrt", {{"ip", ipText_}, {"bis", DateTimeText(ban.until)}});
      reason += "; IP gesperrt bis " + TimeHM(ban.until);
    }
  }
  return reject(ErrAuthFailed(), fmt::format("Anmeldung fehlgeschlagen für Benutzer {}: {}", Quote(user), reason),
                nullptr);
}

void IntakeSession::recordUnknown(std::string_view user, std::string_view sender, std::string_view reason) {
  model::UnknownSender u;
  u.IP = ipText_;
  u.Helo = sanitize(conn_.Hostname());
  u.Username = std::string(user);
  u.From = std::string(sender);
  u.Reason = std::string(reason);
  // A failed write is only logged; the reply to the client does not change.
  if (auto r = cfg().Store->RecordUnknown(Context(), u); !r)
    log().Error("Unbekanntes Gerät nicht gespeichert", {{"fehler", r.error()}});
}

Result<std::optional<Device>> IntakeSession::deviceForIP() {
  auto devices = cfg().Store->Devices(Context());
  if (!devices) return Fail(devices.error());
  // The first enabled match in the store's order (name, then id) wins. The device must allow
  // unauthenticated sending and have a non-empty AllowedNets that contains the client address, so
  // a device without nets is never chosen here.
  for (auto& d : *devices)
    if (d.Enabled && d.AllowNoAuth && !d.AllowedNets.empty() && netutil::Contains(d.AllowedNets, ip_))
      return std::optional<Device>(std::move(d));
  return std::optional<Device>();
}

Error IntakeSession::reject(const Error& reply, const std::string& reason, const Device* device,
                            std::initializer_list<Attr> extra) {
  const smtp::Reply* r = smtp::AsReply(reply);
  // code is logged as 0 when the error carries no SMTP reply.
  std::vector<Attr> attrs{{"ip", ipText_}, {"code", r != nullptr ? r->code : 0}, {"grund", reason}};
  attrs.insert(attrs.end(), extra.begin(), extra.end());
  if (device != nullptr) attrs.emplace_back("geraet", device->Name);
  log().Log(applog::Level::Warn, "SMTP abgelehnt", attrs);

  model::LogEntry entry;
  entry.ClientIP = ipText_;
  // The envelope as far as it is known at refusal time; From and To are empty for refusals before
  // MAIL.
  entry.From = from_;
  entry.To = Join(rcpts_, ", ");
  entry.Error = reason;
  if (device != nullptr) {
    entry.DeviceID = device->ID;
    entry.DeviceName = device->Name;
  }
  if (auto w = cfg().Store->LogRejected(Context(), entry); !w)
    log().Error("Protokolleintrag fehlgeschlagen", {{"fehler", w.error()}});
  // The reply itself is returned, so callers can write Fail(reject(...)).
  return reply;
}

// --- the mail transaction ----------------------------------------------------------

Result<> IntakeSession::Mail(std::string_view sender, const MailOptions& opts) {
  // The sender is lowercased and the recipients are reset before any check, so even a refused MAIL
  // puts its sender into reject's log row.
  from_ = ToLowerASCII(sender);
  rcpts_.clear();
  if (listener_.RequireTLS && !isTLS())
    return Fail(reject(smtp::ReplyError(530, {5, 7, 0}, "Bitte zuerst STARTTLS verwenden"),
                       "STARTTLS ist auf diesem Port Pflicht", nullptr));
  if (authed_) {
    // A logged-in device is reloaded on every MAIL. A device deleted, disabled or given other nets
    // after login is thus caught at its next message, not only at its next connection. A failed
    // lookup is refused the same way as a disabled device.
    auto fresh = cfg().Store->Device(Context(), device_->ID);
    if (!fresh || !fresh->Enabled)
      return Fail(reject(smtp::ReplyError(535, {5, 7, 8}, "Gerät nicht mehr gültig"),
                         "Gerät wurde gelöscht oder deaktiviert", &*device_));
    device_ = *fresh;
    // Nets are enforced only when the device has some; with an empty list, a logged-in device may
    // send from any address.
    if (!device_->AllowedNets.empty() && !netutil::Contains(device_->AllowedNets, ip_))
      return Fail(reject(smtp::ReplyError(550, {5, 7, 1}, "IP-Adresse für dieses Gerät nicht erlaubt"),
                         fmt::format("IP {} ist für Gerät {} nicht erlaubt (erlaubt: {})", ipText_,
                                     Quote(device_->Name), Join(device_->AllowedNets, ", ")),
                         &*device_));
  } else {
    auto found = deviceForIP();
    // A store failure gives a temporary 451 and writes no log row.
    if (!found) return Fail(smtp::ReplyError(451, {4, 3, 0}, "Temporärer Fehler"));
    if (!*found) {
      recordUnknown("", from_, "Versand ohne Anmeldung");
      return Fail(reject(
          smtp::ReplyError(530, {5, 7, 0}, "Anmeldung erforderlich"),
          fmt::format("Keine Anmeldung und IP {} ist für kein Gerät ohne Anmeldung freigegeben", ipText_), nullptr));
    }
    device_ = **found;
  }
  const Device& d = *device_;
  if (SenderCheck check = CheckSender(d, from_); !check.ok)
    return Fail(reject(smtp::ReplyError(550, {5, 7, 1}, "Absender nicht erlaubt"), check.reason, &d));
  // A SIZE of 0 means none was declared, so only a declared size above the device's limit is
  // refused here; Data enforces the limit on the bytes actually sent. Example: SIZE=20000000
  // against a limit of 10485760 is refused with 552.
  if (opts.Size > 0 && opts.Size > d.MaxMessageBytes)
    return Fail(reject(
        smtp::ReplyError(552, {5, 3, 4}, "Nachricht zu groß"),
        fmt::format("Nachricht zu groß: {} (erlaubt: {})", humanSize(opts.Size), humanSize(d.MaxMessageBytes)), &d));
  // The limiter is asked last, so MAIL commands refused by the checks above never reach it.
  if (!sh_->Rate().Allow(d.ID, d.RateLimitPerMin))
    return Fail(reject(smtp::ReplyError(451, {4, 7, 1}, "Zu viele Nachrichten, bitte später erneut versuchen"),
                       fmt::format("Rate-Limit von {} Mails pro Minute überschritten", d.RateLimitPerMin), &d));
  return Ok();
}

Result<> IntakeSession::Rcpt(std::string_view to) {
  // Refused with 503 while this session has no device.
  if (!device_) return Fail(smtp::ReplyError(503, {5, 5, 1}, "Bitte zuerst MAIL FROM"));
  // The angle brackets let the mailbox parser take a bare path. A result without '@', such as
  // "user", is refused with 501.
  auto addr = mimeutil::ParseAddress("<" + std::string(to) + ">");
  if (!addr || addr->Address.find('@') == std::string::npos)
    return Fail(smtp::ReplyError(501, {5, 1, 3}, "Ungültige Empfängeradresse"));
  rcpts_.push_back(ToLowerASCII(addr->Address));
  return Ok();
}

Result<> IntakeSession::Data(Reader& message) {
  if (!device_) return Fail(smtp::ReplyError(503, {5, 5, 1}, "Bitte zuerst MAIL FROM"));
  const Device d = *device_;
  // Both the header parse and the body copy read through limited, so every byte is counted against
  // the device's own limit.
  limitReader limited(message, d.MaxMessageBytes);
  BufferedReader in(limited, 65536);

  auto header = mimeutil::ReadHeader(in);
  // Tested before the parse result, because running past the limit can also make the header parse
  // fail.
  if (limited.exceeded()) return Fail(tooLarge(d, limited.count()));
  if (!header) {
    // The engine's own limit or a broken connection: its reply, not ours.
    if (smtp::AsReply(header.error()) != nullptr || header.error().Is(smtp::ErrMessageTooLarge))
      return Fail(header.error());
    return Fail(reject(smtp::ReplyError(554, {5, 6, 0}, "Nachricht nicht lesbar"), header.error().Message(), &d));
  }
  std::string subject = header->Subject();
  // More Received headers than MaxHops is treated as a mail loop and refused permanently.
  if (int hops = header->Count("Received"); hops > MaxHops)
    return Fail(reject(smtp::ReplyError(554, {5, 4, 6}, "Mail-Schleife erkannt"),
                       fmt::format("Mail-Schleife erkannt: {} Received-Kopfzeilen (Upstream zeigt evtl. auf "
                                   "Postwerft selbst)",
                                   hops),
                       &d, {{"betreff", subject}}));
  // The header From must pass the same sender rule as the envelope. A message without a From
  // header skips this check.
  if (auto author = header->From()) {
    if (SenderCheck check = CheckSender(d, author->Address); !check.ok)
      return Fail(reject(smtp::ReplyError(550, {5, 7, 1}, "Absender (From) nicht erlaubt"), check.reason, &d,
                         {{"betreff", subject}}));
  }
  // The protocol text grows to ESMTPSA for a TLS connection with login.
  std::string protocol = isTLS() ? "ESMTPS" : "ESMTP";
  if (authed_) protocol += "A";
  // In keep mode, the client's envelope sender is used onward; in every other mode, the device's
  // AllowedSender replaces it.
  const bool keep = d.SenderMode == model::sender_mode::kKeep;
  std::string envFrom = keep ? from_ : d.AllowedSender;
  std::string hostname = sh_->server->Hostname();
  std::string received = fmt::format("from {} ([{}]) by {} ({}) with {}; {}", sanitize(conn_.Hostname()), ipText_,
                                     hostname, kProduct, protocol, RFC5322Date(now()));
  mimeutil::RewriteOptions opts;
  opts.From = d.AllowedSender;
  opts.KeepFrom = keep;
  opts.ReplyToOriginal = d.ReplyToOriginal;
  opts.Received = received;
  opts.Hostname = hostname;
  opts.clock = cfg().clock;
  header->Rewrite(opts);

  const auto temporary = [] { return smtp::ReplyError(451, {4, 3, 0}, "Temporärer Fehler beim Speichern"); };
  auto file = cfg().Spool->Create();
  if (!file) {
    log().Error("Warteschlange nicht beschreibbar", {{"fehler", file.error()}});
    return Fail(temporary());
  }
  if (auto w = header->WriteTo(*file); !w) {
    // Every failure after Create aborts the file, so no partial spool file is left behind.
    file->Abort();
    return Fail(temporary());
  }
  if (auto c = Copy(*file, in); !c) {
    file->Abort();
    // The engine answers an oversized or broken stream itself.
    if (c.error().Is(smtp::ErrMessageTooLarge)) return Fail(c.error());
    return Fail(smtp::ReplyError(451, {4, 3, 0}, "Fehler beim Empfang"));
  }
  // The limit can be passed while Copy still succeeds, so it is tested again before commit.
  if (limited.exceeded()) {
    file->Abort();
    return Fail(tooLarge(d, limited.count()));
  }
  // The size of the spooled file, rewritten header included.
  int64_t size = file->Size();
  auto path = file->Commit();
  if (!path) {
    log().Error("Warteschlangen-Datei nicht gespeichert", {{"fehler", path.error()}});
    return Fail(temporary());
  }
  store::EnqueueParams params;
  params.DeviceID = d.ID;
  params.DeviceName = d.Name;
  params.TenantID = d.TenantID;
  params.ClientIP = ipText_;
  params.From = envFrom;
  params.Recipients = rcpts_;
  params.Subject = subject;
  params.Size = size;
  params.Path = *path;
  auto item = cfg().Store->Enqueue(Context(), params);
  // If the queue row fails, the committed spool file is removed so that no file is left without a
  // row. A failed removal is ignored.
  if (!item) {
    (void)cfg().Spool->Remove(*path);
    log().Error("Warteschlangen-Eintrag nicht gespeichert", {{"fehler", item.error()}});
    return Fail(temporary());
  }
  log().Info("Mail angenommen", {{"queueId", item->ID},
                                 {"geraet", d.Name},
                                 {"ip", ipText_},
                                 {"von", envFrom},
                                 {"urspruenglichVon", from_},
                                 {"an", ListText(rcpts_)},
                                 {"groesse", size}});
  // The queue worker is woken only after the row exists.
  if (cfg().OnEnqueue) cfg().OnEnqueue();
  return Ok();
}

}  // namespace

std::unique_ptr<Server> New(IntakeConfig cfg) {
  // Shared owns the config. Each session holds it through the factory's shared_ptr capture, so it
  // lives as long as the factory or any session does.
  auto shared = std::make_shared<Shared>();
  shared->cfg = std::move(cfg);
  // The fallback limiter uses the config's clock, the same time source the sessions use.
  if (shared->cfg.Rate == nullptr) shared->ownRate = std::make_unique<bans::RateLimiter>(*shared->cfg.clock);
  const IntakeConfig& c = shared->cfg;

  ServerConfig sc;
  sc.Log = c.Log;
  if (c.TLS != nullptr) {
    const tlsutil::Manager* tls = c.TLS;
    // The manager is captured by raw pointer and is not owned here.
    sc.TLS = [tls](bool legacy) { return tls->Config(legacy); };
  }
  if (c.Bans != nullptr) {
    bans::BanList* list = c.Bans;
    // Turns BanState into BanCheck: nothing when not banned, otherwise the end time shown in the
    // 421 line.
    sc.Banned = [list](const std::string& ip) -> std::optional<TimePoint> {
      bans::BanState st = list->Banned(ip);
      if (!st.banned) return std::nullopt;
      return st.until;
    };
  }
  sc.ReadTimeout = c.ReadTimeout;
  sc.WriteTimeout = c.WriteTimeout;
  sc.NewSession = [shared](Conn& conn, const model::Listener& listener) -> Result<std::unique_ptr<smtpd::Session>> {
    return std::unique_ptr<smtpd::Session>(new IntakeSession(shared, conn, listener));
  };
  auto server = std::make_unique<Server>(std::move(sc));
  // Sessions read the host name through this pointer, so they follow the value set by the latest
  // Start.
  shared->server = server.get();
  return server;
}

}  // namespace pw::smtpd
