// The JSON record codec. Every record that crosses the control channel or is
// stored as a document has one field table: its keys in their fixed order,
// the member behind each key and whether the key is left out when empty.
// Decoding follows the wire contract of the control protocol: keys match
// without regard to letter case (an exact match wins), unknown keys are
// ignored, and fields whose keys are missing keep the value they had.
//
// Include this header only in the few translation units that encode or
// decode (it pulls in the JSON library, which is slow to compile).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/text.h"

namespace pw::json {

using Json = nlohmann::ordered_json;

// Compact text (or indented by `indent` blanks); invalid UTF-8 in strings is
// replaced rather than failing the whole document.
std::string Dump(const Json& value, int indent = -1);
// Parses one complete document.
Result<Json> Parse(std::string_view text);
// Parses the first JSON value of the text and ignores what follows it.
Result<Json> ParseFirst(std::string_view text);

// "ungültiger Wert für „path“ (erwartet: what)"
Error TypeError(std::string_view path, std::string_view expected);

enum class Omit { Never, Empty };

// --- values -------------------------------------------------------------------

inline Json ToJson(const std::string& v) {
  return v;
}
inline Json ToJson(int64_t v) {
  return v;
}
inline Json ToJson(bool v) {
  return v;
}
// The zero TimePoint is a record's unset time and travels as the zero time
// "0001-01-01T00:00:00Z" that the clients use for it.
inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";
inline Json ToJson(TimePoint v) {
  return v.time_since_epoch().count() == 0 ? Json(kZeroTime) : Json(RFC3339(v));
}
inline Json ToJson(const std::optional<TimePoint>& v) {
  return v ? Json(RFC3339(*v)) : Json(nullptr);
}
template <class T>
Json ToJson(const std::vector<T>& v) {
  Json arr = Json::array();
  for (const auto& item : v) arr.push_back(ToJson(item));
  return arr;
}

Result<> FromJson(const Json& j, std::string& v, const std::string& path);
Result<> FromJson(const Json& j, int64_t& v, const std::string& path);
Result<> FromJson(const Json& j, bool& v, const std::string& path);
Result<> FromJson(const Json& j, TimePoint& v, const std::string& path);
Result<> FromJson(const Json& j, std::optional<TimePoint>& v, const std::string& path);
template <class T>
Result<> FromJson(const Json& j, std::vector<T>& v, const std::string& path) {
  // null empties the list; an array replaces it with freshly decoded items.
  if (j.is_null()) {
    v.clear();
    return Ok();
  }
  if (!j.is_array()) return Fail(TypeError(path, "Liste"));
  std::vector<T> out;
  out.reserve(j.size());
  for (const auto& item : j) {
    T value{};
    if (auto r = FromJson(item, value, path); !r) return r;
    out.push_back(std::move(value));
  }
  v = std::move(out);
  return Ok();
}

inline bool IsEmpty(const std::string& v) {
  return v.empty();
}
inline bool IsEmpty(int64_t v) {
  return v == 0;
}
inline bool IsEmpty(bool v) {
  return !v;
}
inline bool IsEmpty(const std::optional<TimePoint>& v) {
  return !v.has_value();
}
template <class T>
bool IsEmpty(const std::vector<T>& v) {
  return v.empty();
}

// --- records ------------------------------------------------------------------

template <class R>
struct Field {
  std::string_view key;
  std::function<void(const R&, Json&)> encode;
  std::function<Result<>(const Json&, R&, const std::string&)> decode;
};

template <class R, class M>
Field<R> F(std::string_view key, M R::*member, Omit omit = Omit::Never) {
  return Field<R>{key,
                  [key, member, omit](const R& r, Json& obj) {
                    if (omit == Omit::Empty && IsEmpty(r.*member)) return;
                    obj[std::string(key)] = ToJson(r.*member);
                  },
                  [member](const Json& j, R& r, const std::string& path) { return FromJson(j, r.*member, path); }};
}

template <class R>
Json EncodeRecord(const R& record, const std::vector<Field<R>>& fields) {
  Json obj = Json::object();
  for (const auto& f : fields) f.encode(record, obj);
  return obj;
}

template <class R>
Result<> DecodeRecord(const Json& j, R& record, const std::vector<Field<R>>& fields, const std::string& path) {
  if (j.is_null()) return Ok();
  if (!j.is_object()) return Fail(TypeError(path, "Objekt"));
  for (auto it = j.begin(); it != j.end(); ++it) {
    const Field<R>* match = nullptr;
    for (const auto& f : fields) {
      if (f.key == it.key()) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const auto& f : fields) {
        if (EqualFoldASCII(f.key, it.key())) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    std::string fieldPath = path.empty() ? std::string(match->key) : path + "." + std::string(match->key);
    if (auto r = match->decode(it.value(), record, fieldPath); !r) return r;
  }
  return Ok();
}

// Defines ToJson/FromJson of a record from its field table function (in the
// record's namespace, so the list and record templates find them).
#define PW_JSON_RECORD_CODEC(Type, Fields)                                               \
  ::pw::json::Json ToJson(const Type& v) {                                               \
    return ::pw::json::EncodeRecord(v, Fields());                                        \
  }                                                                                      \
  ::pw::Result<> FromJson(const ::pw::json::Json& j, Type& v, const std::string& path) { \
    return ::pw::json::DecodeRecord(j, v, Fields(), path);                               \
  }

// Decodes a whole document onto `record` (missing keys keep their values).
template <class R>
Result<> DecodeText(std::string_view text, R& record) {
  auto parsed = Parse(text);
  if (!parsed) return Fail(parsed.error());
  return FromJson(*parsed, record, "");
}

template <class R>
std::string EncodeText(const R& record) {
  return Dump(ToJson(record));
}

}  // namespace pw::json
