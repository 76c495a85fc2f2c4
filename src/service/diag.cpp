/*
 * Runs the service diagnosis shown as a list of checks. Diagnose collects them in a fixed order:
 * service uptime, the listener error, an SMTP greeting probe per enabled port, the TLS
 * certificate, the upstream checks from diagUpstream, then queue, devices, bans and free disk
 * space. The rating helpers take values already gathered plus the current time and return a Check
 * with status, message and hint, doing no I/O. The probes (greeting, DNS, HTTPS) do the network
 * work and feed them. A store or disk read that fails simply leaves its check out.
 */
#include "service/diag.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <filesystem>

#include "base/text.h"
#include "brand/brand.h"
#include "graph/http.h"
#include "net/conn.h"
#include "platform/files.h"
#include "service/app.h"
#include "service/dns.h"
#include "service/status.h"

namespace pw::service {

namespace {

using namespace std::chrono_literals;

// Enough for any greeting line; a peer that sends more without a line end
// is not an SMTP server.
constexpr size_t MaxGreeting = 4096;
// Largest response body read by the Graph probe; only the timing and the Date header are used.
constexpr size_t HTTPSBodyLimit = 65536;
// Certificates closer to their end than this are worth a warning.
constexpr int64_t TLSWarnDays = 30;
// Below DiskFail free bytes rates as a failure, below DiskWarn as a warning (see diskCheck).
constexpr uint64_t DiskFail = 524288000;   // 500 MiB
constexpr uint64_t DiskWarn = 2147483648;  // 2 GiB

// Shorthand for building a Check; the hint stays empty unless given.
Check make(std::string id, std::string title, std::string_view status, std::string message, std::string hint = "") {
  return Check{std::move(id), std::move(title), std::string(status), std::move(message), std::move(hint)};
}

// Formats one double with a printf pattern; output longer than the 64-byte buffer is cut off by
// snprintf.
std::string printf1(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

}  // namespace

// --- pure helpers -------------------------------------------------------------------

Result<uint64_t> FreeBytes(const std::string& path) {
  // f_bavail counts the blocks free to unprivileged users, and multiplied by the fragment size it
  // gives bytes; a failed statvfs reports the path and errno.
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return Fail(platform::PathError("statvfs", path, errno));
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

std::string humanBytes(uint64_t n) {
  constexpr uint64_t KB = 1024, MB = KB * 1024, GB = MB * 1024, TB = GB * 1024;
  if (n >= TB) return printf1("%.1f TB", static_cast<double>(n) / static_cast<double>(TB));
  if (n >= GB) return printf1("%.1f GB", static_cast<double>(n) / static_cast<double>(GB));
  if (n < MB) return fmt::format("{} KB", n / KB);
  return printf1("%.0f MB", static_cast<double>(n) / static_cast<double>(MB));
}

// Keeps only the part after the last ": ", e.g. "dial: connect: refused" gives "refused". The full
// text stays when there is no separator, when it starts the text, or when the tail from it is 100
// characters or more.
std::string shortErr(std::string_view text) {
  size_t at = text.rfind(": ");
  if (at == std::string_view::npos || at == 0 || text.size() - at >= 100) return std::string(text);
  return std::string(text.substr(at + 2));
}

std::string shortErr(const Error& err) {
  return shortErr(err.Message());
}

// Empty and wildcard bind addresses, "::" included, are probed via IPv4 loopback; a specific
// address is probed as bound.
std::string probeHost(const model::Listener& l) {
  if (l.BindAddress.empty() || l.BindAddress == "0.0.0.0" || l.BindAddress == "::") return "127.0.0.1";
  return l.BindAddress;
}

// A failed probe is a failure with a firewall hint; otherwise the check is OK with the time taken.
// When the Date header parses, the absolute gap to now is compared with MaxClockSkew, and above it
// the check becomes a warning.
Check httpsResult(const Result<Duration>& elapsed, std::string_view dateHeader, TimePoint now,
                  std::string_view loginHost, std::string_view graphHost) {
  const std::string id = "https-graph", title = "HTTPS zu Microsoft Graph";
  if (!elapsed)
    return make(id, title, check_status::kFail, "Keine Verbindung: " + shortErr(elapsed.error()),
                fmt::format("Firewall/Proxy prüfen: ausgehend HTTPS (443) zu {} und {}; Proxy über HTTPS_PROXY "
                            "(siehe Doku).",
                            loginHost, graphHost));
  Check c =
      make(id, title, check_status::kOK,
           fmt::format("erreichbar ({} ms)", std::chrono::duration_cast<std::chrono::milliseconds>(*elapsed).count()));
  if (dateHeader.empty()) return c;
  // RFC 9110 §5.6.7: IMF-fixdate, the obsolete RFC 850 form and asctime;
  // curl_getdate reads all three.
  const std::string date(dateHeader);
  const time_t t = curl_getdate(date.c_str(), nullptr);
  // An unreadable date leaves the check at OK without any clock information.
  if (t == -1) return c;
  const auto server = std::chrono::sys_seconds(std::chrono::seconds(t));
  // Rounded to whole seconds and made positive, so a local clock that runs ahead and one that lags
  // are rated alike.
  auto skew = std::chrono::round<std::chrono::seconds>(now - server);
  if (skew < 0s) skew = -skew;
  if (skew <= MaxClockSkew) {
    c.Message += "; Uhrzeit ok (Abweichung " + DurationText(skew) + ")";
  } else {
    c.Status = check_status::kWarn;
    c.Message += "; Uhrzeit weicht um " + DurationText(skew) + " ab";
    c.Hint = "Systemzeit synchronisieren (timedatectl set-ntp true) – große Abweichungen führen zu Anmeldefehlern.";
  }
  return c;
}

std::optional<Check> tlsCheck(const tlsutil::CertInfo& cert, TimePoint now) {
  // A NotAfter at the clock's epoch is taken as no certificate, and no check is produced.
  if (cert.NotAfter.time_since_epoch().count() == 0) return std::nullopt;
  Check c = make("tls", "TLS-Zertifikat (STARTTLS)", check_status::kOK,
                 fmt::format("{}, gültig bis {}", cert.Subject, GermanDate(cert.NotAfter)));
  // Below zero whole days left means expired and fails; fewer than TLSWarnDays warns, so 29 days
  // warns while 30 stays OK.
  const int64_t days = WholeDaysLeft(now, cert.NotAfter);
  if (days < 0) {
    c.Status = check_status::kFail;
    c.Hint = "Zertifikat abgelaufen – unter Einstellungen → TLS ein gültiges wählen.";
  } else if (days < TLSWarnDays) {
    c.Status = check_status::kWarn;
    c.Hint = fmt::format("Läuft in {} Tagen ab.", days);
  }
  return c;
}

// Unlike tlsCheck, the warning bound is inclusive: with expiryWarnDays 14, 14 days left warns and
// 15 is OK. An expired credential also gets its message replaced with the expiry date.
Check credentialCheck(TimePoint expires, TimePoint now, int64_t expiryWarnDays) {
  const int64_t days = WholeDaysLeft(now, expires);
  Check c = make("credential", "Zertifikat/Secret der App", check_status::kOK,
                 fmt::format("gültig bis {} (noch {} Tage)", GermanDate(expires), days));
  if (days < 0) {
    c.Status = check_status::kFail;
    c.Message = "abgelaufen seit " + GermanDate(expires);
    c.Hint = "Unter „Versand“ erneuern (Skript erneut ausführen oder neues Secret).";
  } else if (expiryWarnDays >= days) {
    c.Status = check_status::kWarn;
    c.Hint = "Rechtzeitig erneuern.";
  }
  return c;
}

// Dead items are counted apart and never count as waiting or toward the oldest time. A waiting
// item older than one hour warns; any dead item also warns, appends its count to the message, and
// its hint replaces the waiting hint.
Check queueCheck(const std::vector<model::QueueItem>& rows, TimePoint now) {
  int64_t waiting = 0, dead = 0;
  std::optional<TimePoint> oldest;
  for (const auto& r : rows) {
    if (r.Status == model::queue_status::kDead) {
      ++dead;
      continue;
    }
    ++waiting;
    if (!oldest || r.CreatedAt < *oldest) oldest = r.CreatedAt;
  }
  Check c = make("queue", "Warteschlange", check_status::kOK, "Leer – alle Mails sind zugestellt.");
  if (waiting > 0) {
    // oldest is set here, since each waiting item updated it.
    c.Message = fmt::format("{} Mail(s) warten, älteste seit {}", waiting, GermanDateTimeShort(*oldest));
    if (now - *oldest > std::chrono::hours(1)) {
      c.Status = check_status::kWarn;
      c.Hint = "Mails warten länger als eine Stunde – Fehlertext unter „Protokoll“ prüfen.";
    }
  }
  if (dead > 0) {
    c.Status = check_status::kWarn;
    c.Message += fmt::format("; {} Mail(s) nicht zustellbar", dead);
    c.Hint = "Unter „Protokoll“ → Warteschlange den Fehler prüfen und „Erneut senden“.";
  }
  return c;
}

// No devices gives a warning; the unknown-device entry is added only when unknown devices were
// counted.
std::vector<Check> deviceChecks(const model::Stats& stats) {
  std::vector<Check> out;
  if (stats.Devices > 0)
    out.push_back(make("devices", "Geräte", check_status::kOK, fmt::format("{} Gerät(e) eingerichtet", stats.Devices)));
  else
    out.push_back(make("devices", "Geräte", check_status::kWarn, "Noch keine Geräte eingerichtet.",
                       "Unter „Geräte“ das erste Gerät anlegen."));
  if (stats.Unknown > 0)
    out.push_back(make("unknown", "Unbekannte Geräte", check_status::kWarn,
                       fmt::format("{} Gerät(e) versuchen ohne gültigen Zugang zu senden", stats.Unknown),
                       "Unter „Geräte“ übernehmen oder ignorieren."));
  return out;
}

// No bans gives no check; otherwise the banned IPs are listed in the map's key order, without
// their end times.
std::optional<Check> bansCheck(const std::map<std::string, TimePoint>& bans) {
  if (bans.empty()) return std::nullopt;
  std::vector<std::string> ips;
  for (const auto& [ip, until] : bans) ips.push_back(ip);
  return make("bans", "Gesperrte IP-Adressen", check_status::kInfo, Join(ips, ", "),
              "Nach zu vielen Fehlversuchen gesperrt; die Sperre endet automatisch.");
}

// E.g. 1 GiB free is at least 500 MiB but below 2 GiB, so it warns.
Check diskCheck(uint64_t freeBytes) {
  Check c = make("disk", "Speicherplatz", check_status::kOK, humanBytes(freeBytes) + " frei auf dem Datenlaufwerk");
  if (freeBytes < DiskFail) {
    c.Status = check_status::kFail;
    c.Hint = "Zu wenig Platz – angenommene Mails können nicht gespeichert werden.";
  } else if (freeBytes < DiskWarn) {
    c.Status = check_status::kWarn;
    c.Hint = "Wenig Platz auf dem Datenlaufwerk.";
  }
  return c;
}

// Picks a hint by searching the lowercased message for keywords. Connection terms are tried before
// TLS terms, so "TLS timeout" gets the reachability hint; anything else gets the credentials hint.
std::string authHint(std::string_view message) {
  const std::string m = ToLowerASCII(message);
  auto has = [&](std::string_view s) { return m.find(s) != std::string::npos; };
  if (has("verbindung") || has("refused") || has("timeout") || has("erreichbar"))
    return "Ist der Server erreichbar? Hostname, Port, Firewall und ggf. Proxy prüfen.";
  if (has("zertifikat") || has("tls"))
    return "TLS-Einstellung unter „Versand“ prüfen (z. B. „STARTTLS wenn verfügbar“ oder Zertifikatsprüfung "
           "abschalten).";
  return "Zugangsdaten unter „Versand“ prüfen; Details stehen in der Meldung.";
}

// The test's message is shown as it is; only a failed test gets a hint.
Check authCheck(const TestResult& test) {
  Check c = make("upstream-auth", "Verbindung und Anmeldung", check_status::kOK, test.Message);
  if (!test.OK) {
    c.Status = check_status::kFail;
    c.Hint = authHint(test.Message);
  }
  return c;
}

// --- probes --------------------------------------------------------------------------

Result<std::string> smtpGreeting(const Context& ctx, const std::string& host, int port) {
  auto conn = net::Conn::Dial(ctx.WithTimeout(ProbeTimeout), host, port);
  if (!conn) return Fail(conn.error());
  net::Conn& c = **conn;
  c.SetDeadline(std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::milliseconds>(ProbeTimeout));
  std::string line;
  char buf[512];
  while (line.find('\n') == std::string::npos) {
    // Stops once more than MaxGreeting bytes arrived without a line end; the whole buffer is then
    // checked as the line.
    if (line.size() > MaxGreeting) break;
    auto n = c.Read(buf, sizeof buf);
    if (!n) {
      c.Close();
      return Fail(n.error());
    }
    if (*n == 0) {  // a greeting cut off before its line end is no greeting
      c.Close();
      return Fail(Error("Verbindung ohne Begrüßung geschlossen"));
    }
    line.append(buf, *n);
  }
  line = std::string(TrimSpace(line.substr(0, line.find('\n'))));
  if (!HasPrefix(line, "220")) {
    c.Close();
    return Fail(Error("unerwartete Antwort " + Quote(line)));
  }
  (void)c.Write("QUIT\r\n");
  c.Close();
  return line;
}

Check dnsCheck(const Context& ctx, std::string id, std::string title, const std::string& host) {
  // Starts as a failure, so a missing resolver and a failed lookup end in the same failure path.
  Result<std::vector<std::string>> addrs = Fail(Error("DNS-Auflösung nicht verfügbar"));
  if (auto resolver = Resolver::New(); resolver)
    addrs = (*resolver)->LookupHost(ctx.WithTimeout(ProbeTimeout), host);
  else
    addrs = Fail(resolver.error());
  if (!addrs)
    return make(std::move(id), std::move(title), check_status::kFail,
                "Name kann nicht aufgelöst werden: " + addrs.error().Message(), "DNS-Server des Servers prüfen.");
  // Shows at most the first three addresses.
  std::vector<std::string> first(addrs->begin(), addrs->begin() + std::min<size_t>(3, addrs->size()));
  return make(std::move(id), std::move(title), check_status::kOK, Join(first, ", "));
}

// The probe GETs graphBase + "/" and times it with the steady clock until a response arrives; the
// status code is not checked here. The Date header feeds the clock-skew rating, and an empty
// graphBase fails before any connection.
Check httpsCheck(const Context& ctx, const std::string& graphBase, const std::string& loginHost, const Clock& clock) {
  const std::string graphHost = graph::HostOf(graphBase);
  auto probe = [&](std::string& date) -> Result<Duration> {
    if (graphBase.empty()) return Fail(Error("Microsoft-Graph-Adresse ungültig"));
    auto client = graph::HTTPClient::New(HTTPSTimeout);
    if (!client) return Fail(client.error());
    graph::HTTPRequest req;
    req.Method = "GET";
    req.URL = graphBase + "/";
    const auto start = std::chrono::steady_clock::now();
    auto resp = (*client)->Do(ctx.WithTimeout(HTTPSTimeout), req, HTTPSBodyLimit);
    if (!resp) return Fail(resp.error());
    date = resp->Get("Date");
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  };
  std::string date;
  auto elapsed = probe(date);
  return httpsResult(elapsed, date, clock.Now(), loginHost, graphHost);
}

// --- the run -------------------------------------------------------------------------

std::vector<Check> App::Diagnose(const Context& ctx) {
  std::vector<Check> out;
  // The time and settings are read once, so every check sees the same values.
  const TimePoint now = SystemClock::Instance().Now();
  const model::Settings settings = Settings();

  out.push_back(make(
      "service", "Dienst", check_status::kOK,
      fmt::format("{} {} läuft seit {} {}", brand::kProduct, brand::Version, GermanDate(started_), TimeHM(started_))));
  // A non-empty ListenerError text becomes its own failure, placed before the per-port probes.
  if (std::string err = ListenerError(); !err.empty())
    out.push_back(make("listener", "SMTP-Ports", check_status::kFail, err,
                       "Ein anderes Programm (z. B. IIS-SMTP, ein anderer Mailserver) belegt den Port. Port freigeben "
                       "oder unter Einstellungen ändern."));
  // Each enabled listener is probed by connecting to it as a client; disabled ones get no check.
  for (const auto& l : settings.Listeners) {
    if (!l.Enabled) continue;
    const std::string id = fmt::format("port-{}", l.Port), title = fmt::format("SMTP-Port {}", l.Port);
    auto greeting = smtpGreeting(ctx, probeHost(l), static_cast<int>(l.Port));
    if (!greeting)
      out.push_back(make(id, title, check_status::kFail, "Keine Antwort: " + greeting.error().Message(),
                         "Dienst neu starten; prüfen, ob der Port von einem anderen Programm belegt ist."));
    else
      out.push_back(make(id, title, check_status::kOK, "Antwortet: " + *greeting,
                         "Geräte im Netz brauchen eine Firewall-Freigabe für diesen Port (Einstellungen → „Firewall "
                         "öffnen“)."));
  }
  // A TLS check appears only when the current certificate has an expiry set.
  if (auto c = tlsCheck(tls_->Current(), now)) out.push_back(std::move(*c));

  auto tenant = store_->Tenant(ctx, store::DefaultTenantID);
  // Upstream checks run for a configured tenant or the pickup driver; a missing or unconfigured
  // tenant yields a single failure instead.
  if (tenant && (model::Configured(&*tenant) || tenant->Driver == model::upstream_driver::kPickup)) {
    for (auto& c : diagUpstream(ctx, *tenant)) out.push_back(std::move(c));
  } else {
    out.push_back(make("upstream", "Versand", check_status::kFail, "Der Versand ist noch nicht eingerichtet.",
                       "Unter „Versand“ Microsoft 365 oder einen SMTP-Server einrichten (oder den Assistenten "
                       "starten)."));
  }

  // The queue and device checks are skipped silently when their store reads fail.
  if (auto rows = store_->QueueItems(ctx); rows) out.push_back(queueCheck(*rows, now));
  if (auto stats = store_->Stats(ctx); stats)
    for (auto& c : deviceChecks(*stats)) out.push_back(std::move(c));
  if (auto c = bansCheck(bans_->List())) out.push_back(std::move(*c));
  if (auto free = FreeBytes(paths_.Data); free) out.push_back(diskCheck(*free));
  return out;
}

std::vector<Check> App::diagUpstream(const Context& ctx, const model::Tenant& tenant) {
  std::vector<Check> out;
  // Pickup: the folder is created with mode 0700 if needed. The check warns even when this works
  // and fails when the folder cannot be made, and no connection test follows.
  if (tenant.Driver == model::upstream_driver::kPickup) {
    const std::string dir = pickupDir(tenant);
    Check c = make("upstream", "Versand: Testbetrieb (Pickup)", check_status::kWarn,
                   "Mails werden nur als .eml abgelegt: " + dir,
                   "Für den Produktivbetrieb Microsoft 365 oder einen SMTP-Server einrichten.");
    if (auto r = platform::MakeDirs(dir, 0700); !r) {
      c.Status = check_status::kFail;
      c.Message = "Ordner nicht beschreibbar: " + r.error().Message();
    }
    out.push_back(std::move(c));
    return out;
  }
  // SMTP gets only a DNS check of its host; Graph gets DNS checks for the login and Graph hosts,
  // the HTTPS probe and, if an expiry is stored, the credential check.
  if (tenant.Driver == model::upstream_driver::kSMTP) {
    out.push_back(dnsCheck(ctx, "dns-smtp", "DNS: " + tenant.SMTPHost, tenant.SMTPHost));
  } else {
    // The login authority replaces the public login URL when it is available; for the DNS name, an
    // empty graphBaseURL_ falls back to the public Graph URL.
    std::string login = std::string(graph::kPublicLoginURL);
    if (auto l = graph::LoginAuthority(); l) login = *l;
    const std::string loginHost = graph::HostOf(login);
    const std::string graphHost = graph::HostOf(graphBaseURL_.empty() ? graph::kPublicGraphURL : graphBaseURL_);
    out.push_back(dnsCheck(ctx, "dns-login", "DNS: " + loginHost, loginHost));
    out.push_back(dnsCheck(ctx, "dns-graph", "DNS: " + graphHost, graphHost));
    out.push_back(httpsCheck(ctx, graphBaseURL_, loginHost));
    if (tenant.CredentialExpires)
      out.push_back(
          credentialCheck(*tenant.CredentialExpires, SystemClock::Instance().Now(), Settings().ExpiryWarnDays));
  }
  // Both SMTP and Graph end with a real connection and sign-in test through testConnection.
  out.push_back(authCheck(testConnection(ctx)));
  return out;
}

}  // namespace pw::service
