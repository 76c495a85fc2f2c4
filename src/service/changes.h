// Settings and tenant changes through the control channel, and the two
// tests that report in German instead of failing: the connection test and
// the test mail. The operations themselves are App members (changes.cpp);
// the rules below are pure so that their tables are tested directly.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "model/model.h"
#include "service/records.h"

namespace pw::service {

// Checks the settings in a fixed order, stopping at the first failure
// ("ungültiger Port %d", "Port %d ist doppelt eingetragen", "Bind-Adresse
// ungültig: %q", "Aufbewahrung muss zwischen 1 und 3650 Tagen liegen",
// "Admin-Adresse ungültig"), then gives the ban, attempt and expiry
// fields that are 0 or negative their defaults.
Result<> validateSettings(model::Settings& settings);

// What the listeners depend on (listeners, certificate, legacy TLS, host
// name) as JSON text: equal texts need no listener restart.
std::string listenerFingerprint(const model::Settings& settings);

// Whether host and port point at this service itself.
using SelfCheck = std::function<bool(const std::string& host, int64_t port)>;

// The first steps of saving the tenant: ID 1, blanks and case normalised,
// the SMTP fields checked ("Bitte den SMTP-Server eintragen", "ungültiger
// Port %d für den SMTP-Server", "unbekannte Verschlüsselung %q", the
// mail-loop refusal), the default sender checked ("Standard-Absender
// ungültig: %q"), the sender list cleaned, and a given secret expiry taken
// over for a tenant that signs in by secret.
Result<> normaliseTenant(TenantSave& req, const SelfCheck& isSelf);

// The test mail's bytes: the header with the sender, recipient and date,
// and the fixed body naming this computer.
std::string testMailText(std::string_view from, std::string_view to, TimePoint now, std::string_view hostname);

// Where a successful test mail went, as the result sentence names it.
std::string testMailTarget(const model::Tenant& tenant);

}  // namespace pw::service
