// SMTP replies (RFC 5321 §4.2) with enhanced status codes (RFC 2034,
// RFC 3463): formatting for the server, parsing for the client, and the
// error value that carries a reply through Result<> so that a session (or
// a remote server) can decide exactly what the peer is told.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pw::smtp {

class LineReader;

// "class.subject.detail"; all zero means "none" (greeting, EHLO, 334, 354).
struct EnhancedCode {
  int klass = 0, subject = 0, detail = 0;

  [[nodiscard]] bool Empty() const { return klass == 0; }
  [[nodiscard]] std::string Text() const;
  bool operator==(const EnhancedCode&) const = default;
};

struct Reply {
  int code = 0;
  EnhancedCode enhanced;
  std::string text;  // several lines separated by '\n'

  // The reply on the wire: every line "code-enh text", the last one
  // "code enh text", each ending in CRLF. CRs in the text are dropped, so
  // no text can ever end the reply early or inject a line.
  [[nodiscard]] std::string Format() const;
  // One line for logs and error texts: "535 5.7.8 Authentication failed".
  [[nodiscard]] std::string Summary() const;
  bool operator==(const Reply&) const = default;
};

// The detail of an error that is an SMTP reply; found with err.As<ReplyDetail>().
struct ReplyDetail : ErrorDetail {
  explicit ReplyDetail(Reply r) : reply(std::move(r)) {}
  Reply reply;
};

// An error whose text is the reply's summary and that carries the reply.
Error ReplyError(Reply reply);
Error ReplyError(int code, EnhancedCode enhanced, std::string text);
// The reply carried by err (or one of its causes), or nullptr.
const Reply* AsReply(const Error& err);

// Splits a leading enhanced status code off a reply line's text
// ("5.7.8 Authentication failed"); nothing when the text does not start
// with one of class 2, 4 or 5.
struct SplitText {
  EnhancedCode enhanced;
  std::string_view rest;
};
SplitText SplitEnhanced(std::string_view text);

// Reads one complete (possibly multi-line) reply from a server. The text
// of every line loses its enhanced code when it repeats the first line's.
// A reply of more than 1,000 lines or with lines whose codes differ is an
// error.
Result<Reply> ReadReply(LineReader& in);

}  // namespace pw::smtp
