// Message conversion for the Graph draft path: a spooled MIME message
// (RFC 5322, RFC 2045–2049) becomes the parts a Graph draft is made of —
// subject, addresses, importance, one HTML body, one text body and the
// attachments in message order. Bodies come transfer-decoded and, for text
// types, converted to UTF-8; unknown character sets and transfer encodings
// leave the bytes as they are. File names are read from the disposition
// (RFC 2183, RFC 2231) or the content type, decoded (RFC 2047) and made
// into one plain name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mimeutil/address.h"

namespace pw::graph {

struct Attachment {
  std::string Name;
  std::string ContentType;  // media type without parameters
  std::string ContentID;    // without angle brackets; may be empty
  bool Inline = false;      // shown inside the HTML body
  std::string Data;         // decoded content
};

struct Parsed {
  std::string Subject;
  std::string BodyHTML;
  std::string BodyText;
  std::vector<mimeutil::Address> To;
  std::vector<mimeutil::Address> Cc;
  std::vector<mimeutil::Address> ReplyTo;
  std::string Importance;  // "high" or empty
  std::vector<Attachment> Attachments;
};

// A message's bytes in a buffer the MIME library can take over, so the
// draft path holds a large message once, not twice. Move-only; a
// moved-from object is only destroyed or assigned to.
class RawMessage {
 public:
  RawMessage();
  explicit RawMessage(std::string_view data);  // a copy
  ~RawMessage();
  RawMessage(RawMessage&& other) noexcept;
  RawMessage& operator=(RawMessage&& other) noexcept;
  RawMessage(const RawMessage&) = delete;
  RawMessage& operator=(const RawMessage&) = delete;

  void Reserve(size_t n);
  void Append(const char* data, size_t n);
  [[nodiscard]] std::string_view View() const;

 private:
  friend Result<Parsed> Parse(RawMessage raw);
  struct Buffer;
  Buffer* buf_;
};

// Parses the whole message; the library takes the buffer over and frees it
// with the parse. Unreadable address fields give empty lists.
Result<Parsed> Parse(RawMessage raw);
inline Result<Parsed> Parse(std::string_view raw) {
  return Parse(RawMessage(raw));
}

// The file name of a part: the disposition's name, else the content type's;
// encoded words decoded; "/" and "\" become "_", NUL removed, trimmed.
std::string filename(std::string_view dispositionName, std::string_view contentTypeName);

// "Anhang<n><ext>": ext from the system's media-type table (/etc/mime.types,
// alphabetically first), with .jpg, .txt and .eml fixed for JPEG images,
// plain text and messages; no ext when the type is unknown.
std::string defaultName(std::string_view mediaType, int n);

}  // namespace pw::graph
