/*
 * Resolves the data directory and its sub-folder paths, then creates them owner-only; ResolvePaths
 * only builds strings, Ensure touches the disk.
 */
#include "platform/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "platform/files.h"

namespace pw::platform {

namespace {

std::string JoinPath(const std::string& dir, std::string_view name) {
  // Avoids a doubled slash: "/srv/pw/" and "/srv/pw" both give "/srv/pw/queue".
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

}  // namespace

std::string defaultDataDir() {
  return "/var/lib/postwerft";
}

Paths ResolvePaths(std::string_view dataDir) {
  std::string data(dataDir);
  if (data.empty()) {
    const char* env = std::getenv("POSTWERFT_DATA");
    data = env != nullptr && *env != '\0' ? env : defaultDataDir();
  }
  return Paths{data,
               JoinPath(data, "postwerft.db"),
               JoinPath(data, "queue"),
               JoinPath(data, "logs"),
               JoinPath(data, "tls"),
               JoinPath(data, "pickup")};
}

Result<> restrictDir(const std::string& dir) {
  if (::chmod(dir.c_str(), 0700) != 0) return Fail(PathError("chmod", dir, errno));
  return Ok();
}

Result<> Ensure(const Paths& paths) {
  for (const auto* dir : {&paths.Data, &paths.Queue, &paths.Logs, &paths.TLS, &paths.Pickup}) {
    // MakeDirs applies 0700 only to directories it creates; only Data is chmodded afterwards, so
    // existing sub-folders keep their mode.
    if (auto r = MakeDirs(*dir, 0700); !r) return r;
  }
  return restrictDir(paths.Data);
}

}  // namespace pw::platform
