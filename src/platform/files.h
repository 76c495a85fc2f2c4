// File-system primitives with the durability and permission rules of the
// service: owner-only modes, fsync of file and directory where a crash must
// not lose what was reported as written. Errors read like the system's own
// ("open /x: permission denied") with the errno attached.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace pw::platform {

// Creates the directory and all missing parents with `mode`.
Result<> MakeDirs(const std::string& path, mode_t mode);
Result<std::string> ReadFile(const std::string& path);
// Creates or truncates the file with `mode`, writes, fsyncs.
Result<> WriteFileSynced(const std::string& path, std::string_view data, mode_t mode);
// Writes under a temporary name in the same directory, fsyncs, renames over
// `path` and fsyncs the directory: readers see the old or the new file.
Result<> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
Result<> SyncDir(const std::string& dir);
// `path` plus a random suffix, for a temporary file beside it.
Result<std::string> TempNameFor(const std::string& path);
// Writes all bytes, retrying short writes and EINTR.
Result<> WriteAll(int fd, std::string_view data);

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.Release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  [[nodiscard]] int Get() const { return fd_; }
  [[nodiscard]] bool Valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);
  // close(2) with its result, for callers that must know whether data
  // reached the file.
  Result<> Close();

 private:
  int fd_ = -1;
};

// "op path: reason" from errno, as the system tools word it.
Error PathError(std::string_view op, const std::string& path, int code);

}  // namespace pw::platform
