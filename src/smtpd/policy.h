// The sender policy of devices and the small text rules of the intake:
// which envelope and header senders a device may use, how sizes are shown
// in refusals, how client-supplied names are made safe for trace fields,
// and the byte limit a device's messages are read under.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/io.h"
#include "model/model.h"

namespace pw::smtpd {

// The largest number of Received fields a message may already carry.
inline constexpr int MaxHops = 25;

struct SenderCheck {
  bool ok = true;
  std::string reason;  // why it was refused
};

// Mode "strict": only the configured sender. "domain": the configured
// sender and any address of another domain, but no other address of the
// configured sender's own domain. "rewrite" and "keep": everything.
SenderCheck CheckSender(const model::Device& device, std::string_view address);

// The text after the last "@", lower case; empty without "@".
std::string domainOf(std::string_view address);

// "1023 Bytes", "2 KB", "25.0 MB".
std::string humanSize(int64_t n);

// Without blanks, controls, non-ASCII, "(", ")" and ";", at most 100 bytes,
// "unknown" when nothing is left: safe inside a Received field.
std::string sanitize(std::string_view text);

// Hands out at most limit + 1 bytes of the stream and then reports its end,
// so a message of exactly `limit` bytes passes and one more byte shows as
// exceeded without the rest of an oversized message ever being read here.
class limitReader final : public Reader {
 public:
  limitReader(Reader& src, int64_t limit) : src_(src), limit_(limit) {}
  Result<size_t> Read(char* buf, size_t n) override;
  [[nodiscard]] bool exceeded() const { return n_ > limit_; }
  [[nodiscard]] int64_t count() const { return n_; }

 private:
  Reader& src_;
  int64_t limit_;
  int64_t n_ = 0;
};

}  // namespace pw::smtpd
