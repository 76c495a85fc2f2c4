#include "ipc/protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/text.h"

namespace pw::ipc {

std::string Endpoint() {
  const char* env = std::getenv("POSTWERFT_SOCKET");
  if (env != nullptr && *env != '\0') return env;
  return std::string(DefaultSocket);
}

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The length of the run of bytes before the next quote or backslash: long
// texts (an export document) are skipped with memchr.
size_t PlainRun(std::string_view s) {
  const void* q = std::memchr(s.data(), '"', s.size());
  const size_t span = q != nullptr ? static_cast<size_t>(static_cast<const char*>(q) - s.data()) : s.size();
  const void* b = std::memchr(s.data(), '\\', span);
  return b != nullptr ? static_cast<size_t>(static_cast<const char*>(b) - s.data()) : span;
}

// Finds where the first JSON value of a byte stream ends, fed chunk by
// chunk. Only the structure is followed (brackets outside strings, string
// escapes); whether the value is valid JSON is for the parser to say.
class ValueScanner {
 public:
  enum class State { More, Done, TooDeep };

  // Scans buf[from, buf.size()).
  State Scan(std::string_view buf, size_t from) {
    for (size_t i = from; i < buf.size(); ++i) {
      const char c = buf[i];
      if (kind_ == Kind::None) {
        if (IsBlank(c)) continue;
        begin_ = i;
        if (c == '{' || c == '[') {
          kind_ = Kind::Container;
          depth_ = 1;
        } else if (c == '"') {
          kind_ = Kind::String;
          inString_ = true;
        } else {
          kind_ = Kind::Scalar;
        }
        continue;
      }
      if (inString_) {
        if (escaped_) {
          escaped_ = false;
          continue;
        }
        i += PlainRun(buf.substr(i));
        if (i == buf.size()) return State::More;
        if (buf[i] == '\\') {
          escaped_ = true;
          continue;
        }
        inString_ = false;  // the closing quote
        if (kind_ == Kind::String) return Finish(i + 1);
        continue;
      }
      if (kind_ == Kind::Scalar) {
        // A number or literal ends at the first byte that cannot belong to it.
        if (IsBlank(c) || std::string_view("{}[],:\"").find(c) != std::string_view::npos) return Finish(i);
        continue;
      }
      if (c == '"') {
        inString_ = true;
      } else if (c == '{' || c == '[') {
        if (++depth_ > MaxDepth) return State::TooDeep;
      } else if (c == '}' || c == ']') {
        if (--depth_ == 0) return Finish(i + 1);
      }
    }
    return State::More;
  }

  // At the end of the stream only a bare number or literal is complete.
  bool FinishAtEnd(size_t size) {
    if (kind_ != Kind::Scalar) return false;
    Finish(size);
    return true;
  }

  [[nodiscard]] bool Started() const { return kind_ != Kind::None; }
  [[nodiscard]] size_t Begin() const { return begin_; }
  [[nodiscard]] size_t End() const { return end_; }

 private:
  enum class Kind { None, Container, String, Scalar };
  State Finish(size_t end) {
    end_ = end;
    return State::Done;
  }

  Kind kind_ = Kind::None;
  size_t depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// The member of an object whose key is `key`: an exact match wins, else
// the first that matches without regard to ASCII case. Later duplicates of
// the winning spelling replace earlier ones, as a decoder applying the keys
// in order would.
json::Json* Member(json::Json& obj, std::string_view key) {
  json::Json* exact = nullptr;
  json::Json* folded = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key)
      exact = &it.value();
    else if (EqualFoldASCII(it.key(), key))
      folded = &it.value();
  }
  return exact != nullptr ? exact : folded;
}

Result<json::Json> ParseObject(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return parsed;
  if (!parsed->is_object() && !parsed->is_null()) return Fail(json::TypeError("", "Objekt"));
  return parsed;
}

}  // namespace

Result<std::string> ReadMessage(Reader& in, size_t max) {
  std::string buf;
  std::vector<char> chunk(65536);
  ValueScanner scan;
  for (;;) {
    if (buf.size() >= max) {
      // Like a reader that stops at the limit: a bare scalar ending exactly
      // there is complete, anything else is too long.
      if (scan.FinishAtEnd(buf.size())) break;
      return Fail(Error(fmt::format("Nachricht länger als {} Bytes", max)));
    }
    auto n = in.Read(chunk.data(), std::min(chunk.size(), max - buf.size()));
    if (!n) return Fail(n.error());
    if (*n == 0) {
      if (scan.FinishAtEnd(buf.size())) break;
      if (!scan.Started()) return Fail(Error("Verbindung ohne Nachricht beendet"));
      return Fail(Error("Verbindung vor dem Ende der Nachricht beendet"));
    }
    const size_t old = buf.size();
    buf.append(chunk.data(), *n);
    auto state = scan.Scan(buf, old);
    if (state == ValueScanner::State::TooDeep) return Fail(Error("JSON zu tief verschachtelt"));
    if (state == ValueScanner::State::Done) break;
  }
  buf.resize(scan.End());
  buf.erase(0, scan.Begin());
  return buf;
}

Result<Request> DecodeRequest(std::string_view text) {
  auto parsed = ParseObject(text);
  if (!parsed) return Fail(parsed.error());
  Request req;
  if (parsed->is_null()) return req;
  if (const auto* m = Member(*parsed, "method"); m != nullptr && !m->is_null()) {
    if (!m->is_string()) return Fail(json::TypeError("method", "Text"));
    req.Method = m->get<std::string>();
  }
  if (auto* p = Member(*parsed, "params"); p != nullptr) req.Params = std::move(*p);
  return req;
}

// The texts are put together by hand so that a large value is printed once
// and never copied.
std::string EncodeRequest(std::string_view method, const json::Json* params) {
  std::string out = "{\"method\":" + json::Dump(json::Json(std::string(method)));
  if (params != nullptr) out += ",\"params\":" + json::Dump(*params);
  return out + "}\n";
}

Result<Response> DecodeResponse(std::string_view text) {
  auto parsed = ParseObject(text);
  if (!parsed) return Fail(parsed.error());
  Response resp;
  if (parsed->is_null()) return resp;
  if (const auto* e = Member(*parsed, "error"); e != nullptr && !e->is_null()) {
    if (!e->is_string()) return Fail(json::TypeError("error", "Text"));
    resp.Error = e->get<std::string>();
  }
  if (auto* r = Member(*parsed, "result"); r != nullptr) resp.Result = std::move(*r);
  return resp;
}

std::string EncodeResponse(const json::Json* result, std::string_view error) {
  if (!error.empty()) return "{\"error\":" + json::Dump(json::Json(std::string(error))) + "}\n";
  if (result != nullptr) return "{\"result\":" + json::Dump(*result) + "}\n";
  return "{}\n";
}

}  // namespace pw::ipc
