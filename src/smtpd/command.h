// Parsing of SMTP command lines (RFC 5321 §4.1): the verb and its
// argument, and the paths and ESMTP parameters of MAIL and RCPT
// (RFC 5321 §4.1.2, RFC 1870 SIZE, RFC 6152 BODY, RFC 4954 §5 AUTH=).
// Pure functions over one line; the fuzz target drives them directly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace pw::smtpd {

struct Command {
  std::string verb;  // upper case; empty when the line has no usable verb
  std::string arg;   // the rest after one blank, trailing blanks removed
};

// Splits a command line. A verb is 1 to 16 ASCII letters; anything else
// (binary bytes, an empty line) gives an empty verb.
Command ParseCommand(std::string_view line);

struct Param {
  std::string keyword;  // upper case
  std::string value;    // as given; empty when the parameter had no "="
  bool hasValue = false;
};

// The argument of MAIL ("FROM:<a@b> SIZE=10") or RCPT ("TO:<a@b>").
struct PathArg {
  std::string address;  // without brackets and source route; empty for "<>"
  std::vector<Param> params;
};

// prefix: "FROM" or "TO" (any case in the line). Tolerates what many
// devices send: a blank after the colon and a path without angle brackets.
// A source route ("<@a,@b:user@c>") is dropped (RFC 5321 §4.1.1.3). The
// error text is meant for the client's 501 reply.
Result<PathArg> ParsePathArg(std::string_view arg, std::string_view prefix);

}  // namespace pw::smtpd
