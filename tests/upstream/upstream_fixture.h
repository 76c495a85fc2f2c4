// Messages for sender tests: held in memory, read from a file, or failing
// part-way, each opened through Message::Open like a spool file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/io.h"
#include "platform/files.h"
#include "upstream/upstream.h"

namespace pw::testing {

// Hands out `data`, then fails with `err` (or ends when err is empty).
class FailingStringReader final : public Reader {
 public:
  FailingStringReader(std::string data, std::string err) : data_(std::move(data)), err_(std::move(err)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Once every byte has gone out, an empty err gives a zero-length read (end of data); otherwise
    // this call and every later one fail with err.
    if (pos_ == data_.size()) {
      if (err_.empty()) return size_t{0};
      return Fail(err_);
    }
    // Copies at most n bytes per call, e.g. 10 bytes of data read with n = 4 come out as 4, 4, 2
    // and then the end or the error.
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_, err_;
  size_t pos_ = 0;
};

// Reader over a descriptor whose ownership it takes through UniqueFd.
class FdReader final : public Reader {
 public:
  explicit FdReader(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // A read interrupted by a signal (EINTR) is retried; any other failure is wrapped with the
    // system error, and a 0 from read passes through as end of file.
    for (;;) {
      ssize_t got = ::read(fd_.Get(), buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Fail(Error::Wrap("read", SysError()));
    }
  }

 private:
  platform::UniqueFd fd_;
};

// Wraps the reader in a Result so it has the type the Open callable of a message returns.
inline Result<std::unique_ptr<Reader>> FailingReader(std::string data, std::string err) {
  return std::make_unique<FailingStringReader>(std::move(data), std::move(err));
}

inline Result<std::unique_ptr<Reader>> OpenFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of any program started through exec.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A failed open returns a path error built from the path and errno.
  if (!fd.Valid()) return Fail(platform::PathError("open", path, errno));
  return std::make_unique<FdReader>(std::move(fd));
}

inline upstream::Message MemoryMessage(int64_t id, std::string from, std::vector<std::string> to, std::string body) {
  upstream::Message m;
  m.ID = id;
  m.From = std::move(from);
  m.Recipients = std::move(to);
  // Size is taken from the body, so it matches the bytes the reader hands out.
  m.Size = static_cast<int64_t>(body.size());
  // The lambda owns its copy of the body, so each call to Open starts a fresh reader at offset
  // zero and ends it cleanly, since the error text is empty.
  m.Open = [body = std::move(body)] { return FailingReader(body, ""); };
  return m;
}

}  // namespace pw::testing
