/*
 * Builds the service's own mails as plain text and wraps them as upstream messages held in memory,
 * with helpers for header-safe text and the host name.
 */
#include "service/mail.h"

#include <fmt/format.h>
#include <unistd.h>

#include "base/io.h"
#include "base/text.h"
#include "brand/brand.h"

namespace pw::service {

std::string composeMail(std::string_view from, std::string_view to, std::string_view subject, TimePoint date,
                        std::string_view body) {
  // The body is inserted unchanged, so its line ends must already be CR LF.
  return fmt::format(
      "From: {} <{}>\r\nTo: <{}>\r\nSubject: {}\r\nDate: {}\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n{}",
      brand::kProduct, from, to, subject, RFC5322Date(date), body);
}

upstream::Message memoryMessage(const std::string& from, const std::string& to, std::string data) {
  auto bytes = std::make_shared<const std::string>(std::move(data));
  upstream::Message msg;
  msg.ID = 0;
  msg.From = from;
  msg.Recipients = {to};
  msg.Size = static_cast<int64_t>(bytes->size());
  // The bytes are shared with each Open, not copied; every reader starts at byte 0.
  msg.Open = [bytes]() -> Result<std::unique_ptr<Reader>> {
    // The reader keeps the bytes alive for as long as a sender holds it.
    class owningReader final : public Reader {
     public:
      // bytes_ is declared before in_, so it is set first and the string that in_ reads from
      // already exists.
      explicit owningReader(std::shared_ptr<const std::string> b) : bytes_(std::move(b)), in_(*bytes_) {}
      Result<size_t> Read(char* buf, size_t n) override { return in_.Read(buf, n); }

     private:
      std::shared_ptr<const std::string> bytes_;
      StringReader in_;
    };
    return std::unique_ptr<Reader>(std::make_unique<owningReader>(bytes));
  };
  return msg;
}

bool lineSafe(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

std::string ComputerHostname() {
  char buf[256] = {};
  // One byte is held back so the name stays NUL-terminated even when it fills the buffer, since
  // gethostname need not terminate a truncated name.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace pw::service
