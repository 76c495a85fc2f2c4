/*
 * Holds the device type table with its per-type defaults, the default settings, and the rule that
 * decides whether a tenant can deliver mail.
 */
#include "model/model.h"

#include <array>
#include <utility>

namespace pw::model {

namespace {

struct TypeRow {
  std::string_view type;
  DeviceTypeInfo info;
};

// Each row gives a type's default size limit in MB and its rate per minute; mfp, for example, gets
// 25 MB and 60 a minute. DeviceTypeNames returns the types in row order.
constexpr std::array<TypeRow, 12> kDeviceTypes{{
    {device_type::kMFP, {25, 60}},
    {device_type::kScanner, {50, 60}},
    {device_type::kNAS, {25, 60}},
    {device_type::kUPS, {5, 30}},
    {device_type::kServer, {50, 120}},
    {device_type::kApp, {25, 120}},
    {device_type::kMonitoring, {10, 300}},
    {device_type::kCamera, {25, 120}},
    {device_type::kPhone, {25, 60}},
    {device_type::kNetwork, {5, 60}},
    {device_type::kBuilding, {5, 60}},
    {device_type::kOther, {25, 60}},
}};

}  // namespace

// Scans the rows with an exact, case-sensitive match, so an unknown type yields nullopt.
std::optional<DeviceTypeInfo> DeviceTypes(std::string_view type) {
  for (const auto& row : kDeviceTypes)
    if (row.type == type) return row.info;
  return std::nullopt;
}

const std::vector<std::string_view>& DeviceTypeNames() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& row : kDeviceTypes) out.push_back(row.type);
    return out;
  }();
  return names;
}

Settings DefaultSettings() {
  Settings s;
  // Sets up ports 25 and 587, each with an empty bind address, no required TLS, and enabled.
  s.Listeners = {Listener{25, "", false, true}, Listener{587, "", false, true}};
  s.LegacyTLS = true;
  s.LogRetentionDays = 30;
  s.BanMaxFailures = 5;
  s.BanWindowMinutes = 10;
  s.BanMinutes = 15;
  s.MaxAttempts = 8;
  s.ExpiryWarnDays = 30;
  return s;
}

bool Configured(const Tenant* tenant) {
  if (tenant == nullptr) return false;
  // SMTP needs a host and a positive port, and pickup needs nothing more. Any other driver text
  // falls to the last line and needs both IDs plus a secret or a certificate.
  if (tenant->Driver == upstream_driver::kSMTP) return !tenant->SMTPHost.empty() && tenant->SMTPPort > 0;
  if (tenant->Driver == upstream_driver::kPickup) return true;
  return !tenant->TenantID.empty() && !tenant->ClientID.empty() && (tenant->HasSecret || tenant->HasCertificate);
}

}  // namespace pw::model
