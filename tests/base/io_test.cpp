/*
 * Tests Copy between a Reader and a Writer using two test doubles. TrickleReader hands out at most
 * step bytes per read and can fail once it reaches a given offset; RecordingWriter keeps each
 * write separately. Copy must deliver the data unchanged and gather small reads into 65536-byte
 * writes.
 */
#include "base/io.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pw {
namespace {

// Hands out at most `step` bytes per read, like the SMTP DATA reader that
// gives one line at a time; fails after `failAt` bytes when set.
class TrickleReader final : public Reader {
 public:
  TrickleReader(std::string data, size_t step, size_t failAt = std::string::npos)
      : data_(std::move(data)), step_(step), failAt_(failAt) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ >= failAt_) return Fail("Verbindung abgebrochen");
    // The minimum of the request, the step and the remaining bytes; it returns 0 once the data is
    // used up.
    size_t k = std::min({n, step_, data_.size() - pos_});
    data_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t step_, pos_ = 0, failAt_;
};

class RecordingWriter final : public Writer {
 public:
  Result<> Write(std::string_view data) override {
    writes.emplace_back(data);
    return Ok();
  }
  std::string all() const {
    std::string out;
    for (const auto& w : writes) out += w;
    return out;
  }
  std::vector<std::string> writes;
};

std::string Lines(size_t bytes) {
  std::string out;
  // Builds lines of a counter, 76 'X' and CRLF until there are enough bytes, then cuts to exactly
  // bytes.
  for (int i = 0; out.size() < bytes; ++i) out += std::to_string(i) + std::string(76, 'X') + "\r\n";
  out.resize(bytes);
  return out;
}

TEST(Copy, GathersSmallReadsIntoFullBufferWrites) {
  struct Case {
    size_t size, step;
  };
  for (Case c :
       {Case{0, 80}, Case{79, 80}, Case{65536, 80}, Case{1048576 + 5, 80}, Case{200000, 1}, Case{300000, 1 << 20}}) {
    const std::string data = Lines(c.size);
    TrickleReader src(data, c.step);
    RecordingWriter dst;
    auto n = Copy(dst, src);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, static_cast<int64_t>(data.size()));
    EXPECT_EQ(dst.all(), data) << c.size;
    // The number of writes is ceil(size / 65536): 1,048,581 bytes give 17 writes and an empty
    // source gives none.
    EXPECT_EQ(dst.writes.size(), (c.size + 65535) / 65536) << c.size << "/" << c.step;
  }
}

TEST(Copy, ReadErrorIsReturned) {
  TrickleReader src(Lines(200000), 80, 100000);
  RecordingWriter dst;
  auto n = Copy(dst, src);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "Verbindung abgebrochen");
  // Copy returns the read error; at most the 100,000 bytes read before it can have been written.
  EXPECT_LE(dst.all().size(), 100000u);
}

}  // namespace
}  // namespace pw
