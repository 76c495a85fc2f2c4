/*
 * Wraps POSIX file calls in Result-returning helpers that retry EINTR and word errors as "op path:
 * reason". UniqueFd owns a descriptor and closes it on reset or destruction, so every early return
 * closes the file. WriteFileAtomic chains TempNameFor, WriteFileSynced, rename and SyncDir, so
 * both the data and the directory entry reach the disk before success is reported.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/random.h"

namespace pw::platform {

Error PathError(std::string_view op, const std::string& path, int code) {
  return Error::Wrap(std::string(op) + " " + path, SysError(code));
}

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// The descriptor is forgotten before the result is checked, so a failed close is never retried on
// a number that may already be reused; EINTR counts as success.
Result<> UniqueFd::Close() {
  if (fd_ < 0) return Ok();
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0 && errno != EINTR) return Fail(Error::Wrap("close", SysError()));
  return Ok();
}

Result<> MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Ok();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  std::filesystem::path p(path);
  // Parents are made first by recursion, which ends at a path with no parent or at the root, whose
  // parent is itself.
  if (p.has_parent_path() && p.parent_path() != p) {
    if (auto r = MakeDirs(p.parent_path().string(), mode); !r) return r;
  }
  // EEXIST is accepted because another process may create the same directory between the stat and
  // this call.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Fail(PathError("mkdir", path, errno));
  return Ok();
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return Fail(PathError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError());
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<> WriteFileSynced(const std::string& path, std::string_view data, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.Valid()) return Fail(PathError("open", path, errno));
  if (auto r = WriteAll(fd.Get(), data); !r) return Fail(Error::Wrap("write " + path, r.error()));
  if (::fsync(fd.Get()) != 0) return Fail(PathError("fsync", path, errno));
  // Close is checked here rather than left to the destructor, so an error reported only at close
  // still fails the call.
  if (auto r = fd.Close(); !r) return Fail(Error::Wrap(path, r.error()));
  return Ok();
}

Result<> SyncDir(const std::string& dir) {
  // An empty name means the current directory, which is what parent_path yields for a bare file
  // name.
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) return Fail(PathError("open", dir, errno));
  if (::fsync(fd.Get()) != 0) return Fail(PathError("fsync", dir, errno));
  return Ok();
}

Result<std::string> TempNameFor(const std::string& path) {
  auto suffix = RandomBytes(8);
  if (!suffix) return Fail(suffix.error());
  std::string tmp = path + ".tmp-";
  // Each of the 8 random bytes gives one hex digit from its low four bits, e.g. 0x3A gives 'a', so
  // "x.key" becomes "x.key.tmp-" plus 8 digits.
  for (unsigned char c : *suffix) tmp += "0123456789abcdef"[c & 0xF];
  return tmp;
}

Result<> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto tmpName = TempNameFor(path);
  if (!tmpName) return Fail(tmpName.error());
  const std::string& tmp = *tmpName;
  if (auto r = WriteFileSynced(tmp, data, mode); !r) {
    ::unlink(tmp.c_str());
    return r;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(PathError("rename", tmp, err));
  }
  // Syncing the parent makes the rename durable; a failure here is reported although the new file
  // is already in place.
  return SyncDir(std::filesystem::path(path).parent_path().string());
}

}  // namespace pw::platform
