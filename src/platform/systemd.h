// The service registration on systemd: `install` writes and enables the
// unit postwerft.service and starts it, `stop` stops it, `uninstall`
// removes it. In service mode the program tells systemd when it is ready
// and when it stops (sd_notify protocol over $NOTIFY_SOCKET).
// POSTWERFT_SYSTEMCTL and POSTWERFT_UNIT_DIR point tests at a fake.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pw::platform {

inline constexpr std::string_view kServiceName = "Postwerft";
inline constexpr std::string_view kUnitName = "postwerft.service";
inline constexpr std::string_view kServiceDescription =
    "Nimmt SMTP von Geräten an und versendet die Mails über Microsoft 365 (Graph API) oder einen SMTP-Server.";

// "install", "stop" or "uninstall".
Result<> manageService(std::string_view command);

// The unit file for the program at exePath.
std::string UnitFile(const std::string& exePath);

// Whether systemd started this process and listens for notifications.
bool UnderSystemd();
// Sends one notification such as "READY=1" (nothing when not under systemd).
Result<> Notify(std::string_view state);

}  // namespace pw::platform
