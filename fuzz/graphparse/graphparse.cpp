// Fuzz target: the conversion of a spooled message into the parts of a
// Graph draft (MIME walk, transfer decoding, charsets, file names). Any
// input must give a result or an error, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "graph/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = pw::graph::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)parsed;
  return 0;
}
