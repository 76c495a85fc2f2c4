// Fuzz target: SMTP command lines as a client sends them. The input is
// read as the engine reads it (bounded lines, bare LF tolerated), every
// line goes through the command parser, MAIL and RCPT arguments through
// the path parser, AUTH responses through Base64, and a DATA verb hands
// the rest of the input to the dot-unstuffing reader. Checks the
// properties the engine relies on.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/io.h"
#include "smtp/base64.h"
#include "smtp/data.h"
#include "smtp/io.h"
#include "smtpd/command.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Printable(std::string_view s) {
  for (char c : s)
    if (c == '\r' || c == '\n') return false;
  return true;
}

void Path(const std::string& arg, std::string_view prefix) {
  auto p = pw::smtpd::ParsePathArg(arg, prefix);
  if (!p) {
    Check(Printable(p.error().Message()));  // it becomes a reply line
    return;
  }
  for (char c : p->address) Check(static_cast<unsigned char>(c) >= 32 && c != 127);
  for (const auto& param : p->params) {
    Check(!param.keyword.empty());
    for (char c : param.keyword) Check((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
    Check(param.hasValue || param.value.empty());
    Check(param.value.find_first_of(" =\r\n") == std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  pw::StringReader src(input);
  pw::smtp::LineReader lines(src, 512, 64);
  for (int n = 0; n < 10000; ++n) {
    auto line = lines.ReadLine();
    if (!line) {
      if (line.error().Is(pw::smtp::ErrLineTooLong)) continue;
      break;
    }
    Check(line->size() <= 512 && line->find('\n') == std::string::npos);
    auto cmd = pw::smtpd::ParseCommand(*line);
    Check(cmd.verb.size() <= 16);
    for (char c : cmd.verb) Check(c >= 'A' && c <= 'Z');
    if (cmd.verb == "MAIL") Path(cmd.arg, "FROM");
    if (cmd.verb == "RCPT") Path(cmd.arg, "TO");
    if (cmd.verb == "AUTH") {
      auto decoded = pw::smtp::Base64Decode(cmd.arg);
      if (decoded) Check(*pw::smtp::Base64Decode(pw::smtp::Base64Encode(*decoded)) == *decoded);
    }
    if (cmd.verb == "DATA") {
      pw::smtp::DataReader body(lines.Stream(), 4096);
      char buf[512];
      int64_t total = 0;
      for (;;) {
        auto got = body.Read(buf, sizeof buf);
        if (!got || *got == 0) break;
        total += static_cast<int64_t>(*got);
      }
      Check(total <= 4096);
      if (!body.ConnError()) (void)body.Drain();
    }
  }
  return 0;
}
