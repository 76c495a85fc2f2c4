// The status report (control method "status"): what runs, where the data
// lies, the listeners, the upstream, today's counters, the recent mail,
// the TLS certificate, the bans and the warnings an administrator should
// act on. The credential wording is shared with the monitor's notice.
#pragma once

#include <cstdint>
#include <string>

#include "base/clock.h"
#include "model/model.h"
#include "service/records.h"

namespace pw::service {

// Whole days from now until the expiry, truncated toward zero: 36 hours
// are 1 day, 12 hours ago are 0, 30 hours ago are -1.
int64_t WholeDaysLeft(TimePoint now, TimePoint expires);

// "Das Client Secret läuft in 10 Tagen ab (15.03.2026)." or, when days is
// negative, "Das Zertifikat ist seit 01.02.2026 abgelaufen. Mails können
// nicht mehr gesendet werden." The tenant's CredentialExpires must be set.
std::string expiryText(const model::Tenant& tenant, int64_t days);

// Fills TenantConfigured, CredentialDays and the warnings (in the order
// listener, credential, tenant, unknown, deadletter) from the report's
// ListenerError, Tenant and Stats.
void addWarnings(Status& status, TimePoint now, int64_t expiryWarnDays);

}  // namespace pw::service
