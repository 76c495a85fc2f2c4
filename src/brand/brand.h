// Product name and version, shown by all three programs and compared by the
// update check.
#pragma once

#include <string_view>

namespace pw::brand {

inline constexpr std::string_view kProduct = "Postwerft";
inline constexpr std::string_view Version = "0.9.2";

}  // namespace pw::brand
