// The message header as the SMTP intake handles it: read from the DATA
// stream up to the empty line (RFC 5322 §2.1), inspected (subject, first
// author, number of trace fields) and rewritten for the sender policy
// before the message goes into the spool. The original fields keep their
// exact bytes, folding and order; fields the rewrite adds or replaces go on
// top. Encoded words (RFC 2047) and address lists are read through GMime,
// so the common character sets are converted to UTF-8.
//
// The header reader is bounded (MaxHeaderBytes, MaxHeaderFields) and gives
// a defined result for any input: a header without the empty line ends at
// the end of the stream; a line that is neither a field nor a continuation
// is an error.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"
#include "mimeutil/address.h"

namespace pw::mimeutil {

inline constexpr size_t MaxHeaderBytes = size_t{1} << 20;
inline constexpr size_t MaxHeaderFields = 10000;

// One header field (RFC 5322 §2.2).
struct HeaderField {
  std::string name;  // as written, blanks before the colon removed
  std::string raw;   // the exact bytes: name, colon, value, folds, line end
  // The unfolded value (RFC 5322 §2.2.3) without surrounding blanks.
  [[nodiscard]] std::string Value() const;
};

struct RewriteOptions {
  std::string From;                               // the address for the From field (the device's allowed sender)
  bool KeepFrom = false;                          // sender mode "keep": From stays as it is
  bool ReplyToOriginal = false;                   // the original author goes into a new Reply-To
  std::string Received;                           // trace field to add, without its name; empty: none
  std::string Hostname;                           // host part of a generated Message-Id; empty: this computer's name
  const Clock* clock = &SystemClock::Instance();  // for Date and Message-Id
};

class Header {
 public:
  [[nodiscard]] const std::vector<HeaderField>& Fields() const { return fields_; }
  // The value of the first field of that name (any letter case).
  [[nodiscard]] std::optional<std::string> Get(std::string_view name) const;
  // How many fields have that name (any letter case).
  [[nodiscard]] int Count(std::string_view name) const;

  // The Subject with encoded words decoded; empty without the field.
  [[nodiscard]] std::string Subject() const;
  // The first address of the From field; none when the field is missing,
  // empty or not a readable address list.
  [[nodiscard]] std::optional<Address> From() const;

  // Applies the sender policy and completes the header: From (replaced
  // unless kept or already the configured address in any letter case),
  // Reply-To (the original author, when asked and none is there), Sender,
  // Return-Path and Bcc removed, Date, Message-Id and MIME-Version added
  // when missing, Received added. New fields go on top, the last added
  // first: Received, Mime-Version, Message-Id, Date, Reply-To, From.
  // Returns whether the From field was changed.
  bool Rewrite(const RewriteOptions& options);

  // The header block as it goes to the spool: the fields and the empty
  // line that ends the header.
  [[nodiscard]] std::string Bytes() const;
  Result<> WriteTo(Writer& w) const { return w.Write(Bytes()); }

 private:
  friend Result<Header> ReadHeader(BufferedReader& r);
  void prepend(std::string_view name, std::string_view value);
  void removeAll(std::string_view name);

  std::vector<HeaderField> fields_;
  std::string separator_;  // the empty line as received; empty when the stream ended first
};

// Reads the header fields up to and including the empty line that ends the
// header; the reader then stands at the first byte of the body. Errors read
// "Kopfzeilen der Nachricht nicht lesbar: …" (also for a failing stream).
Result<Header> ReadHeader(BufferedReader& r);

// Decodes the RFC 2047 encoded words of a header text to UTF-8 (charsets
// converted by the library; undeclared 8-bit text is taken as UTF-8, else
// as Latin-1). UTF-8 text without encoded words comes back unchanged. Fails
// only for text the library cannot take (a NUL byte).
Result<std::string> DecodeWord(std::string_view text);

}  // namespace pw::mimeutil
