// Fuzz target for the header reader and rewriter: whatever arrives after
// DATA must give a header or an error, never a crash, and a rewritten
// header must read back as itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/io.h"
#include "base/text.h"
#include "mimeutil/header.h"

namespace {

[[noreturn]] void Broken() {
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pw;
  using namespace pw::mimeutil;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // The first byte picks the buffer size, so line ends fall on refill
  // boundaries too.
  size_t bufSize = size > 0 ? 16 + data[0] % 64 : 16;
  StringReader src(input);
  BufferedReader br(src, bufSize);
  auto h = ReadHeader(br);
  (void)DecodeWord(input.substr(0, 4096));
  if (!h) return 0;

  (void)h->Subject();
  (void)h->From();
  (void)h->Count("Received");

  static const ManualClock clock(FromUnixMillis(1772716029000));
  RewriteOptions o;
  o.From = "scan@firma.example";
  o.ReplyToOriginal = size % 2 == 0;
  o.KeepFrom = size % 3 == 0;
  o.Received = "from fuzz ([127.0.0.1]) by mx.firma.example (Postwerft) with ESMTP; Thu, 05 Mar 2026 14:07:09 +0100";
  o.Hostname = "mx.firma.example";
  o.clock = &clock;
  h->Rewrite(o);

  std::string bytes = h->Bytes();
  if (bytes.size() > MaxHeaderBytes || h->Fields().size() > MaxHeaderFields) return 0;
  StringReader again(bytes);
  BufferedReader br2(again);
  auto back = ReadHeader(br2);
  if (!back || back->Bytes() != bytes || back->Fields().size() != h->Fields().size()) Broken();
  return 0;
}
