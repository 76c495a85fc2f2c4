/*
 * Converts the mail log filter to and from JSON through one field table, and holds the list-column
 * and calendar-day helpers the other store files share. ToJson and FromJson both go through
 * LogFilterFields, so encoding and decoding always use the same keys.
 */
#include "store/json.h"

#include <algorithm>

#include "base/text.h"
#include "store/internal.h"

namespace pw::store {

namespace {

const std::vector<json::Field<LogFilter>>& LogFilterFields() {
  using json::F;
  using json::Omit;
  // Built once, on the first call, and then shared by every encode and decode that follows.
  static const std::vector<json::Field<LogFilter>> f = {
      F("errorsOnly", &LogFilter::ErrorsOnly),
      F("status", &LogFilter::Status, Omit::Empty),
      F("query", &LogFilter::Query, Omit::Empty),
      F("deviceId", &LogFilter::DeviceID, Omit::Empty),
      F("since", &LogFilter::Since, Omit::Empty),
      F("until", &LogFilter::Until, Omit::Empty),
      F("limit", &LogFilter::Limit),
      F("export", &LogFilter::Export, Omit::Empty),
  };
  return f;
}

}  // namespace

json::Json ToJson(const LogFilter& v) {
  return json::EncodeRecord(v, LogFilterFields());
}

Result<> FromJson(const json::Json& j, LogFilter& v, const std::string& path) {
  return json::DecodeRecord(j, v, LogFilterFields(), path);
}

namespace internal {

std::string EncodeList(const std::vector<std::string>& items) {
  json::Json arr = json::Json::array();
  for (const auto& item : items) arr.push_back(item);
  return json::Dump(arr);
}

std::vector<std::string> DecodeList(std::string_view text) {
  auto parsed = json::Parse(text);
  // A parse failure or any value other than an array yields the empty list.
  if (!parsed || !parsed->is_array()) return {};
  std::vector<std::string> out;
  out.reserve(parsed->size());
  for (const auto& item : *parsed) {
    // A single element that is not a string discards the whole list: ["a",1] gives {}, not {"a"}.
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

TimePoint StartOfDay(TimePoint t) {
  LocalTime lt = ToLocal(t);
  return FromLocal(lt.year, lt.month, lt.day);
}

TimePoint AddDays(TimePoint t, int64_t days) {
  // Beyond ten thousand years no retention means anything; the bound keeps
  // the day field within int.
  days = std::clamp<int64_t>(days, -3650000, 3650000);
  LocalTime lt = ToLocal(t);
  // The day field can pass the month's end (31 + 1 = 32) and is handed to FromLocal as it stands.
  // FromLocal takes whole seconds, so the nanoseconds are added back afterwards.
  return FromLocal(lt.year, lt.month, static_cast<int>(lt.day + days), lt.hour, lt.minute, lt.second) +
         Duration(lt.nanos);
}

}  // namespace internal

}  // namespace pw::store
