// The control channel's wire format, shared by the service side (server.h)
// and the client side (client.h): one JSON request and one JSON response
// per connection, each a single JSON text followed by LF, at most
// MaxMessage bytes. Readers take the first JSON value and ignore whatever
// follows it; object keys match without regard to letter case (an exact
// match wins), unknown keys are ignored.
//
// JSON text is RFC 8259; the framing scanner relies on its grammar (§2:
// structural characters, §7: strings and escapes) to find where the first
// value ends without parsing it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/json.h"

namespace pw::ipc {

// The most either side reads of one request or response (32 MiB).
inline constexpr size_t MaxMessage = 33554432;

// Deeper nesting is refused before parsing: every legitimate message is a
// few levels deep, and JSON values are copied and printed recursively.
inline constexpr size_t MaxDepth = 1000;

// The socket path: POSTWERFT_SOCKET when set and non-empty, else
// DefaultSocket. Service and clients apply the same rule.
inline constexpr std::string_view DefaultSocket = "/run/postwerft/control.sock";
std::string Endpoint();

struct Request {
  std::string Method;
  json::Json Params;  // null when the request has none
};

struct Response {
  std::optional<json::Json> Result;  // absent on failure
  std::string Error;                 // empty on success
};

// Reads up to `max` bytes until the first JSON value is complete and
// returns exactly its text (leading blanks dropped, anything after it left
// unread or ignored). Fails on a read error, an end of stream before the
// value is complete, a value longer than `max`, or nesting beyond MaxDepth.
Result<std::string> ReadMessage(Reader& in, size_t max = MaxMessage);

// One request: an object with "method" (text) and "params" (any value);
// null counts as an empty request. Anything else is an error.
Result<Request> DecodeRequest(std::string_view text);
// {"method":…,"params":…} + LF; params left out when absent.
std::string EncodeRequest(std::string_view method, const json::Json* params);

Result<Response> DecodeResponse(std::string_view text);
// {"error":…} when error is not empty, else {"result":…} (or {} without a
// result), + LF.
std::string EncodeResponse(const json::Json* result, std::string_view error);

}  // namespace pw::ipc
