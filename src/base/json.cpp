/*
 * Implements the JSON entry points and the scalar decoders declared in the header. Parsing turns
 * library exceptions into Result failures that carry a German message. Each FromJson overload
 * checks the value's JSON type and writes the target only on success. Most overloads leave the
 * target untouched on null, so a null or missing key keeps the record's previous value. TypeError
 * builds the shared failure text with the dotted field path.
 */
#include "base/json.h"

#include <fmt/format.h>

#include <limits>
#include <sstream>

namespace pw::json {

std::string Dump(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

namespace {

Error SyntaxError(const nlohmann::json::parse_error& e) {
  // Reports only the byte position that the parser stores in its exception, not the library's own
  // English message.
  return Error(fmt::format("ungültiges JSON an Position {}", e.byte));
}

}  // namespace

Result<Json> Parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    return Fail(SyntaxError(e));
  } catch (const std::exception& e) {
    return Fail(Error(std::string("ungültiges JSON: ") + e.what()));
  }
}

Result<Json> ParseFirst(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    Json value;
    in >> value;  // reads one value, leaves the rest
    return value;
  } catch (const nlohmann::json::parse_error& e) {
    return Fail(SyntaxError(e));
  } catch (const std::exception& e) {
    return Fail(Error(std::string("ungültiges JSON: ") + e.what()));
  }
}

Error TypeError(std::string_view path, std::string_view expected) {
  // An empty path means the value is the whole document, so the message names no key.
  if (path.empty()) return Error(fmt::format("ungültiger Wert (erwartet: {})", expected));
  return Error(fmt::format("ungültiger Wert für „{}“ (erwartet: {})", path, expected));
}

Result<> FromJson(const Json& j, std::string& v, const std::string& path) {
  if (j.is_null()) return Ok();
  if (!j.is_string()) return Fail(TypeError(path, "Text"));
  v = j.get<std::string>();
  return Ok();
}

Result<> FromJson(const Json& j, int64_t& v, const std::string& path) {
  if (j.is_null()) return Ok();
  // The library stores non-negative integers read from text as unsigned, so both integer kinds
  // must be accepted. Unsigned values above INT64_MAX, such as 9223372036854775808, fail instead
  // of wrapping to a negative number.
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    v = j.get<int64_t>();
    return Ok();
  }
  if (j.is_number_unsigned()) {
    auto u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Fail(TypeError(path, "Zahl"));
    v = static_cast<int64_t>(u);
    return Ok();
  }
  return Fail(TypeError(path, "ganze Zahl"));
}

Result<> FromJson(const Json& j, bool& v, const std::string& path) {
  if (j.is_null()) return Ok();
  if (!j.is_boolean()) return Fail(TypeError(path, "true oder false"));
  v = j.get<bool>();
  return Ok();
}

Result<> FromJson(const Json& j, TimePoint& v, const std::string& path) {
  if (j.is_null()) return Ok();
  if (!j.is_string()) return Fail(TypeError(path, "Zeitangabe"));
  // The zero-time string is mapped by hand because ParseRFC3339 rejects years before 1678, and
  // year 0001 is one of them.
  if (j.get_ref<const std::string&>() == kZeroTime) {
    v = TimePoint{};
    return Ok();
  }
  auto t = ParseRFC3339(j.get_ref<const std::string&>());
  if (!t) return Fail(TypeError(path, "Zeitangabe"));
  v = *t;
  return Ok();
}

Result<> FromJson(const Json& j, std::optional<TimePoint>& v, const std::string& path) {
  // Here null means unset and clears the value, unlike the other overloads. The zero-time string
  // gets no special case, so it fails like any other year before 1678.
  if (j.is_null()) {
    v.reset();
    return Ok();
  }
  if (!j.is_string()) return Fail(TypeError(path, "Zeitangabe"));
  auto t = ParseRFC3339(j.get_ref<const std::string&>());
  if (!t) return Fail(TypeError(path, "Zeitangabe"));
  v = *t;
  return Ok();
}

}  // namespace pw::json
