// The diagnostics (control method "diag.run"): a fixed series of checks
// run inside the service — the service itself, the SMTP ports (probed
// like a client would), the TLS certificate, the upstream (name
// resolution, HTTPS reachability and clock, sign-in), the queue, devices,
// unknown senders, bans and free disk space — each a Check with a German
// message and advice. The network probes are bounded (3 s per lookup and
// port, 8 s for HTTPS); the checks below that need no network are pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "model/model.h"
#include "service/records.h"
#include "tlsutil/manager.h"

namespace pw::service {

inline constexpr Duration ProbeTimeout = std::chrono::seconds(3);
inline constexpr Duration HTTPSTimeout = std::chrono::seconds(8);
// A larger difference to the Graph service's clock breaks sign-ins.
inline constexpr Duration MaxClockSkew = std::chrono::minutes(5);

// The bytes available to this account on the file system of the path
// (statvfs: f_bavail × f_frsize).
Result<uint64_t> FreeBytes(const std::string& path);

// "1.5 TB", "1.5 GB", "300 MB", "500 KB" (powers of 1024).
std::string humanBytes(uint64_t n);

// The text after the last ": " when that tail is short (under 100 bytes
// from the colon on); else the whole text.
std::string shortErr(const Error& err);
std::string shortErr(std::string_view text);

// The first line of an SMTP server at "host:port" when it is a 220
// greeting (QUIT is sent without waiting); else "unerwartete Antwort %q",
// or the connection's failure.
Result<std::string> smtpGreeting(const Context& ctx, const std::string& host, int port);

// Where the port check of a listener connects: its bind address, or
// 127.0.0.1 for an empty or wildcard one.
std::string probeHost(const model::Listener& listener);

// One name-resolution check (3 seconds).
Check dnsCheck(const Context& ctx, std::string id, std::string title, const std::string& host);

// The HTTPS check's result from what the probe saw: an error, or the
// elapsed time and the answer's Date header (empty when none).
Check httpsResult(const Result<Duration>& elapsed, std::string_view dateHeader, TimePoint now,
                  std::string_view loginHost, std::string_view graphHost);
// GET <graphBase>/ within 8 seconds through the proxy of the environment.
Check httpsCheck(const Context& ctx, const std::string& graphBase, const std::string& loginHost,
                 const Clock& clock = SystemClock::Instance());

// The certificate check; nothing when the certificate has no expiry time.
std::optional<Check> tlsCheck(const tlsutil::CertInfo& cert, TimePoint now);
// The Microsoft 365 credential check of a tenant whose expiry is set.
Check credentialCheck(TimePoint expires, TimePoint now, int64_t expiryWarnDays);
// The queue check over every queue row.
Check queueCheck(const std::vector<model::QueueItem>& rows, TimePoint now);
// The devices check, followed by the unknown-senders check when there are any.
std::vector<Check> deviceChecks(const model::Stats& stats);
// The bans check; nothing without an active ban.
std::optional<Check> bansCheck(const std::map<std::string, TimePoint>& bans);
Check diskCheck(uint64_t freeBytes);
// The connection test as a check, with the hint chosen from its message.
Check authCheck(const TestResult& test);
std::string authHint(std::string_view message);

}  // namespace pw::service
