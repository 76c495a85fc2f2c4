/*
 * Turns a socket path into a Unix socket address and its length, refusing empty paths, embedded
 * NULs and paths with no room left for the terminating NUL.
 */
#include "ipc/conn.h"

#include <cstring>

namespace pw::ipc {

Result<UnixAddr> UnixAddress(const std::string& path) {
  UnixAddr a;
  a.addr.sun_family = AF_UNIX;
  // sun_path holds the path and its terminating NUL.
  if (path.empty() || path.size() >= sizeof a.addr.sun_path || path.find('\0') != std::string::npos)
    return Fail(Error("Socket-Pfad ungültig oder zu lang (höchstens " + std::to_string(sizeof a.addr.sun_path - 1) +
                      " Bytes): " + path));
  // No NUL is copied: the value-initialised sun_path is already zero after the path.
  std::memcpy(a.addr.sun_path, path.data(), path.size());
  // The length counts the path plus its NUL; a 10-byte path gives offsetof(sun_path) + 11.
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return a;
}

}  // namespace pw::ipc
