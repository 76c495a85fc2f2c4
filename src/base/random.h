// The operating system's cryptographically secure random source.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace pw {

// n random bytes from getrandom(2).
Result<std::string> RandomBytes(size_t n);

}  // namespace pw
