// The data directory and its sub-folders. Every component that touches
// files takes its paths from here.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pw::platform {

struct Paths {
  std::string Data;    // the data directory
  std::string DB;      // Data/postwerft.db
  std::string Queue;   // Data/queue (spool)
  std::string Logs;    // Data/logs
  std::string TLS;     // Data/tls
  std::string Pickup;  // Data/pickup
};

// dataDir if non-empty, else POSTWERFT_DATA if non-empty, else
// /var/lib/postwerft. The path is used as given (not made absolute).
Paths ResolvePaths(std::string_view dataDir);
std::string defaultDataDir();

// Creates Data, Queue, Logs, TLS and Pickup (with missing parents, owner
// only), then restricts Data to its owner. Runs at every start, so a
// loosened mode is restored.
Result<> Ensure(const Paths& paths);
Result<> restrictDir(const std::string& dir);

}  // namespace pw::platform
