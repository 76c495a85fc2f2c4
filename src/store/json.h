// JSON form of the store's own records (the mail log filter the control
// channel receives). Include only where the filter is encoded or decoded.
#pragma once

#include "base/json.h"
#include "store/store.h"

namespace pw::store {

json::Json ToJson(const LogFilter& v);
Result<> FromJson(const json::Json& j, LogFilter& v, const std::string& path);

}  // namespace pw::store
