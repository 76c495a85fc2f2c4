// Fuzz target for an export file as it reaches the import: the document
// decoder must give a document or an error, an accepted document must
// encode and decode to itself, and the secrets block's Base64 and the
// plaintext payload decoder must hold up against any input. (Opening the
// block takes 600,000 PBKDF2 rounds and is left to the unit tests.)
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "configio/json.h"
#include "configio/payload.h"

namespace {

[[noreturn]] void Broken() {
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pw;
  using namespace pw::configio;
  // Local times are printed with the zone's offset: keep one zone.
  static const bool zone = [] {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    return true;
  }();
  (void)zone;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto doc = ParseExport(input)) {
    const std::string once = json::Dump(ToJson(*doc));
    auto back = ParseExport(once);
    if (!back || json::Dump(ToJson(*back)) != once) Broken();
    if (doc->Secrets) {
      (void)decodeBase64(doc->Secrets->Salt);
      (void)decodeBase64(doc->Secrets->Data);
    }
  }

  if (auto p = decodePayload(input)) {
    const std::string once = encodePayload(*p);
    auto back = decodePayload(once);
    if (!back || encodePayload(*back) != once) Broken();
  }
  return 0;
}
