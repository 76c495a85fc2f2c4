// The domain records every module passes around: devices, the upstream
// tenant, the global settings, mail log and queue rows, unknown senders and
// the status counters; the text enumerations; the device type table and the
// default settings. Plain values without I/O or locking. Their JSON form
// (the control protocol's wire names) lives in model/json.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace pw::model {

// Text enumerations. A record may hold any text; validation decides.
namespace device_type {
inline constexpr std::string_view kMFP = "mfp", kScanner = "scanner", kNAS = "nas", kUPS = "ups", kServer = "server",
                                  kApp = "app", kMonitoring = "monitoring", kCamera = "camera", kPhone = "phone",
                                  kNetwork = "network", kBuilding = "building", kOther = "other";
}
namespace sender_mode {
inline constexpr std::string_view kDomain = "domain", kStrict = "strict", kRewrite = "rewrite", kKeep = "keep";
}
namespace auth_type {
inline constexpr std::string_view kCertificate = "certificate", kSecret = "secret";
}
namespace upstream_driver {
inline constexpr std::string_view kGraph = "graph", kSMTP = "smtp", kPickup = "pickup";
}
namespace smtp_tls_mode {
inline constexpr std::string_view kAuto = "auto", kStartTLS = "starttls", kTLS = "tls", kNone = "none";
}
namespace queue_status {
inline constexpr std::string_view kQueued = "queued", kDead = "dead";
}
namespace log_status {
inline constexpr std::string_view kQueued = "queued", kRetrying = "retrying", kSent = "sent", kFailed = "failed",
                                  kRejected = "rejected", kDeleted = "deleted";
}

struct Device {
  int64_t ID = 0;
  int64_t TenantID = 0;
  std::string Name;
  std::string Type;
  std::string Username;
  std::string Password;  // clear text; only where the administrator must see it
  std::vector<std::string> AllowedNets;
  bool AllowNoAuth = false;
  std::string AllowedSender;
  std::string SenderMode;
  bool ReplyToOriginal = false;
  int64_t MaxMessageBytes = 0;
  int64_t RateLimitPerMin = 0;
  bool Enabled = false;
  std::optional<TimePoint> LearnPasswordUntil;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
};

struct Tenant {
  int64_t ID = 0;
  std::string Name;
  std::string Driver;
  std::string TenantID;
  std::string ClientID;
  std::string AuthType;
  std::string DefaultSender;
  std::vector<std::string> Senders;
  std::string PickupDir;
  std::optional<TimePoint> CredentialExpires;
  std::string CertificateSubject;
  std::string CertificateThumbprint;
  bool HasSecret = false;
  bool HasCertificate = false;
  std::string SMTPHost;
  int64_t SMTPPort = 0;
  std::string SMTPTLS;
  std::string SMTPUsername;
  bool SMTPSkipVerify = false;
  bool HasSMTPPassword = false;
};

// Never written as JSON; byte strings are held in std::string.
struct TenantSecrets {
  std::string ClientSecret;
  std::string CertificatePFX;
  std::string CertificatePassword;
  std::string SMTPPassword;
};

struct Listener {
  int64_t Port = 0;
  std::string BindAddress;
  bool RequireTLS = false;
  bool Enabled = false;
};

struct Settings {
  std::vector<Listener> Listeners;
  std::string Hostname;
  std::string DeviceAddress;
  std::string TLSThumbprint;
  bool LegacyTLS = false;
  int64_t LogRetentionDays = 0;
  std::string AdminEmail;
  bool NotifyByMail = false;
  int64_t BanMaxFailures = 0;
  int64_t BanWindowMinutes = 0;
  int64_t BanMinutes = 0;
  int64_t MaxAttempts = 0;
  int64_t ExpiryWarnDays = 0;
  bool UpdateCheckOff = false;
};

struct LogEntry {
  int64_t ID = 0;
  TimePoint Time{};
  int64_t DeviceID = 0;
  std::string DeviceName;
  std::string ClientIP;
  std::string From;
  std::string To;
  std::string Subject;
  int64_t Size = 0;
  std::string Status;
  std::string Error;
  std::string RequestID;
};

struct QueueItem {
  int64_t ID = 0;
  int64_t LogID = 0;
  int64_t DeviceID = 0;
  std::string DeviceName;
  int64_t TenantID = 0;
  std::string From;
  std::vector<std::string> Recipients;
  std::string Subject;
  int64_t Size = 0;
  std::string Path;  // never in JSON
  int64_t Attempts = 0;
  TimePoint NextAttempt{};
  std::string Status;
  std::string LastError;
  TimePoint CreatedAt{};
};

struct UnknownSender {
  std::string IP;
  std::string Hostname;
  std::string Helo;
  std::string Username;
  std::string From;
  std::string Reason;
  int64_t Attempts = 0;
  TimePoint FirstSeen{};
  TimePoint LastSeen{};
};

struct Stats {
  int64_t SentToday = 0;
  int64_t FailedToday = 0;
  int64_t QueueLength = 0;
  int64_t DeadLetters = 0;
  int64_t Devices = 0;
  int64_t Unknown = 0;
};

struct DayStat {
  std::string Day;
  int64_t Sent = 0;
  int64_t Failed = 0;
};

struct DeviceTypeInfo {
  int64_t MaxMessageMB = 0;
  int64_t RateLimitPerMin = 0;
};

inline constexpr int64_t kMiB = 1048576;

// The device type table: default size and rate limits per type.
std::optional<DeviceTypeInfo> DeviceTypes(std::string_view type);
// Every known type, in the table's order.
const std::vector<std::string_view>& DeviceTypeNames();

Settings DefaultSettings();

// Whether the tenant is complete enough to deliver mail; an absent tenant
// is not.
bool Configured(const Tenant* tenant);

}  // namespace pw::model
