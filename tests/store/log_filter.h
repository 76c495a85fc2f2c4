// Short forms of the mail log filters the store tests search with.
#pragma once

#include <functional>
#include <string>

#include "store/store.h"

namespace pw::testing {

inline store::LogFilter Filter(const std::function<void(store::LogFilter&)>& edit) {
  store::LogFilter f;
  edit(f);
  return f;
}
inline store::LogFilter ByStatus(std::string status) {
  return Filter([&](store::LogFilter& f) { f.Status = std::move(status); });
}
inline store::LogFilter ByQuery(std::string query) {
  return Filter([&](store::LogFilter& f) { f.Query = std::move(query); });
}

}  // namespace pw::testing
