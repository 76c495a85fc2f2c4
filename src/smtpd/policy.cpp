/*
 * Implements the device sender check and small text helpers. CheckSender compares a trimmed,
 * lower-cased address with the device's allowed sender and then applies the sender mode.
 * limitReader counts the bytes passed through it and stops reading from its source once the count
 * is past the limit.
 */
#include "smtpd/policy.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"

namespace pw::smtpd {

std::string domainOf(std::string_view address) {
  size_t at = address.rfind('@');
  if (at == std::string_view::npos) return "";
  return ToLowerASCII(address.substr(at + 1));
}

SenderCheck CheckSender(const model::Device& device, std::string_view address) {
  std::string a = ToLowerASCII(TrimSpace(address));
  std::string allowed = ToLowerASCII(device.AllowedSender);
  // An exact match passes in every mode, without regard to case.
  if (a == allowed) return {};
  if (device.SenderMode == model::sender_mode::kStrict)
    return {false, fmt::format("Absender {} ist für Gerät {} nicht erlaubt (erlaubt: {})", Quote(a.empty() ? "<>" : a),
                               Quote(device.Name), allowed)};
  if (device.SenderMode == model::sender_mode::kRewrite || device.SenderMode == model::sender_mode::kKeep) return {};
  if (!a.empty() && domainOf(a) == domainOf(allowed))
    return {false, fmt::format("Absender {} ist für Gerät {} nicht erlaubt: Adressen aus {} müssen {} sein", Quote(a),
                               Quote(device.Name), domainOf(allowed), allowed)};
  return {};
}

std::string humanSize(int64_t n) {
  // Example: 1536 gives "2 KB", and 1048576 gives "1.0 MB".
  if (n >= 1048576) return fmt::format("{:.1f} MB", static_cast<double>(n) / 1048576.0);
  if (n < 1024) return fmt::format("{} Bytes", n);
  return fmt::format("{:.0f} KB", static_cast<double>(n) / 1024.0);
}

std::string sanitize(std::string_view text) {
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 32 || c > 126 || c == '(' || c == ')' || c == ';') continue;
    out += ch;
    if (out.size() == 100) break;
  }
  return out.empty() ? "unknown" : out;
}

Result<size_t> limitReader::Read(char* buf, size_t n) {
  // Once past the limit, it reports the end of the stream without touching the source.
  if (n_ > limit_) return size_t{0};
  // One byte past the limit is enough to tell; counted unsigned so a limit
  // at the top of the range (an imported record) cannot overflow.
  size_t want = std::min<uint64_t>(n, static_cast<uint64_t>(limit_ - n_) + 1);
  auto got = src_.Read(buf, want);
  if (!got) return Fail(got.error());
  n_ += static_cast<int64_t>(*got);
  return *got;
}

}  // namespace pw::smtpd
