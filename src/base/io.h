// Byte streams shared by the modules that move a message without holding it
// whole: the SMTP intake reads the DATA body, the header helpers read the
// header block from it, the spool writes it to disk and hands it back to the
// delivery path. Header-only so that base keeps no extra translation unit.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pw {

// A source of bytes. Read returns up to n bytes (never 0 for n > 0 unless
// the stream ended), 0 at the end of the stream, or an error.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// A sink of bytes: all of data is taken, or an error is returned.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<> Write(std::string_view data) = 0;
};

// A reader with a fixed buffer in front of another reader, so that a
// line-oriented consumer (the header reader) can stop exactly at a line end
// and leave the rest of the stream to the next consumer.
class BufferedReader final : public Reader {
 public:
  explicit BufferedReader(Reader& src, size_t size = 65536) : src_(src), buf_(std::max<size_t>(size, 16)) {}
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    if (pos_ == end_) {
      // A large read bypasses the buffer instead of copying twice.
      if (n >= buf_.size()) return src_.Read(buf, n);
      if (auto r = Fill(); !r) return Fail(r.error());
      if (pos_ == end_) return size_t{0};
    }
    size_t k = std::min(n, end_ - pos_);
    std::memcpy(buf, buf_.data() + pos_, k);
    pos_ += k;
    return k;
  }

  // Appends bytes to out up to and including the first `delim`, but at most
  // `max` bytes. Returns how many were appended: fewer than max without a
  // trailing delim means the stream ended; 0 only at the end of the stream.
  Result<size_t> ReadUntil(char delim, std::string& out, size_t max) {
    size_t taken = 0;
    while (taken < max) {
      if (pos_ == end_) {
        if (auto r = Fill(); !r) return Fail(r.error());
        if (pos_ == end_) break;
      }
      size_t avail = std::min(end_ - pos_, max - taken);
      const char* start = buf_.data() + pos_;
      const void* hit = std::memchr(start, delim, avail);
      size_t k = hit != nullptr ? static_cast<size_t>(static_cast<const char*>(hit) - start) + 1 : avail;
      out.append(start, k);
      pos_ += k;
      taken += k;
      if (hit != nullptr) break;
    }
    return taken;
  }

  // The next byte without consuming it; nothing at the end of the stream.
  Result<std::optional<char>> Peek() {
    if (pos_ == end_) {
      if (auto r = Fill(); !r) return Fail(r.error());
      if (pos_ == end_) return std::optional<char>();
    }
    return std::optional<char>(buf_[pos_]);
  }

 private:
  Result<> Fill() {
    pos_ = end_ = 0;
    auto n = src_.Read(buf_.data(), buf_.size());
    if (!n) return Fail(n.error());
    end_ = *n;
    return Ok();
  }

  Reader& src_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
};

// A reader over bytes already in memory (tests, short texts).
class StringReader final : public Reader {
 public:
  // At most `step` bytes per read: tests and fuzzers use small steps to put
  // read boundaries everywhere (CR and LF apart, a value cut anywhere).
  explicit StringReader(std::string_view data, size_t step = SIZE_MAX) : data_(data), step_(step) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, step_, data_.size()});
    std::memcpy(buf, data_.data(), k);
    data_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view data_;
  size_t step_;
};

// Copies src to its end into dst through a fixed buffer; returns the bytes
// copied. A read error and a write error are returned as they are (bytes
// gathered but not yet written when a read fails are dropped).
//
// The buffer is filled before each write: a source that hands out a line per
// read (the SMTP DATA reader) would otherwise cost one write call per line,
// some 13,000 for a 1 MB message going into the spool.
inline Result<int64_t> Copy(Writer& dst, Reader& src) {
  std::vector<char> buf(65536);
  int64_t total = 0;
  for (bool end = false; !end;) {
    size_t filled = 0;
    while (filled < buf.size()) {
      auto n = src.Read(buf.data() + filled, buf.size() - filled);
      if (!n) return Fail(n.error());
      if (*n == 0) {
        end = true;
        break;
      }
      filled += *n;
    }
    if (filled == 0) break;
    if (auto w = dst.Write(std::string_view(buf.data(), filled)); !w) return Fail(w.error());
    total += static_cast<int64_t>(filled);
  }
  return total;
}

}  // namespace pw
