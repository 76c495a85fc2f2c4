// The records the control methods exchange with their clients (the
// command-line tool and the admin program), besides the domain records of
// model/model.h: test results, device details, the adoption of an unknown
// sender, the tenant save request, diagnostic checks and the status
// report. Their JSON form is in service/json.h; clients link only the
// records library (pw_service_records), not the service core.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "model/model.h"
#include "tlsutil/manager.h"

namespace pw::service {

// The outcome of a connection test or a test mail: always a German
// sentence, never a method error.
struct TestResult {
  bool OK = false;
  std::string Message;
  std::string RequestID;  // the upstream's reference, when it gave one
};

// A device with what its administrator needs to set it up: the device's
// fields (Password in clear) and where and how it should send.
struct DeviceDetails {
  model::Device Device;
  std::string ServerIP;
  std::vector<int64_t> Ports;  // of the enabled listeners, in settings order
  bool RequireTLS = false;     // every enabled listener requires TLS (also when none is enabled)
};

// Turns an unknown sender into a device.
struct AdoptRequest {
  std::string IP;
  std::string Name;
  std::string Type;
  std::string Sender;  // empty: derived from what the sender tried
  std::string Mode;    // "learn", "noauth", "new" or empty (= "new")
};

// The parameters of tenant.save: the tenant's plain fields and the
// credentials that come with them (each only when given).
struct TenantSave {
  model::Tenant Tenant;
  std::string ClientSecret;
  std::optional<TimePoint> SecretExpires;
  std::string PFXBase64;  // standard Base64 of a PKCS #12 file
  std::string PFXPassword;
  std::string SMTPPassword;
  bool ClearSMTPPassword = false;
};

// One line of the diagnostics.
namespace check_status {
inline constexpr std::string_view kOK = "ok", kWarn = "warn", kFail = "fail", kInfo = "info";
}
struct Check {
  std::string ID;
  std::string Title;
  std::string Status;
  std::string Message;
  std::string Hint;
};

// One warning of the status report.
namespace warning_kind {
inline constexpr std::string_view kListener = "listener", kCredential = "credential", kTenant = "tenant",
                                  kUnknown = "unknown", kDeadLetter = "deadletter";
}
struct Warning {
  std::string Kind;
  std::string Message;
  int64_t Days = 0;  // only for "credential"
};

// The status report.
struct Status {
  std::string Version;
  std::string Platform;
  std::string Hostname;
  TimePoint StartedAt{};
  std::vector<std::string> Listeners;  // open listener addresses
  std::vector<int64_t> Ports;          // enabled listener ports of the settings
  std::string ListenerError;
  std::optional<model::Tenant> Tenant;
  bool TenantConfigured = false;
  model::Stats Stats;
  std::vector<model::LogEntry> Recent;
  std::vector<Warning> Warnings;
  tlsutil::CertInfo TLS;
  std::string LogDir;
  std::string DataDir;
  std::optional<int64_t> CredentialDays;
  std::string ServerIP;
  std::map<std::string, std::string> Bans;  // address → end of the ban (RFC 3339, local zone)
};

// The parameter of the methods that name one row by its ID.
struct IDParam {
  int64_t ID = 0;
};

}  // namespace pw::service
