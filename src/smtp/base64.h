// Base64 (RFC 4648 §4) for the SASL exchanges of AUTH (RFC 4954 §4).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pw::smtp {

std::string Base64Encode(std::string_view data);
// Strict: only the standard alphabet, padding optional but, when present,
// correct; no blanks. Anything else is an error.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace pw::smtp
