// The two mails the service writes itself — the test mail and the
// administrator's notice — and their hand-over to an upstream sender
// without the queue: plain UTF-8 text, lines ended by CR LF (RFC 5322
// §2.1), Date in RFC 5322 §3.3 form.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "upstream/upstream.h"

namespace pw::service {

// "From: Postwerft <from>", "To: <to>", the subject, the date, the MIME
// fields of 8-bit plain text, the empty line, then the body as given.
std::string composeMail(std::string_view from, std::string_view to, std::string_view subject, TimePoint date,
                        std::string_view body);

// An upstream message (ID 0) for one recipient over bytes in memory; each
// Open yields a fresh reader from the start.
upstream::Message memoryMessage(const std::string& from, const std::string& to, std::string data);

// Whether the text can stand in a header field and an SMTP command: no
// control characters (a line break would start a new field or command).
bool lineSafe(std::string_view text);

// This computer's host name; empty when it cannot be read.
std::string ComputerHostname();

}  // namespace pw::service
