// The system log for the few lines an administrator must see without
// opening files (start, stop, start failure, database and listener
// failures, dead letters, credential expiry). Written as syslog datagrams
// with ident "postwerft" and facility daemon to /dev/log, where journald or
// a syslog daemon takes them; POSTWERFT_SYSLOG_SOCKET points tests elsewhere.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/files.h"

namespace pw::platform {

class SystemLog {
 public:
  virtual ~SystemLog() = default;
  virtual Result<> Close() = 0;
  virtual void Error(std::string_view text) = 0;
  virtual void Info(std::string_view text) = 0;
  virtual void Warning(std::string_view text) = 0;
};

// Connects to the system log socket; fails when there is none.
Result<std::unique_ptr<SystemLog>> OpenSystemLog();

// Does nothing; stands in when the system log cannot be opened.
std::unique_ptr<SystemLog> nopSys();

}  // namespace pw::platform
