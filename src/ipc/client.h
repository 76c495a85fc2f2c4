// The control channel's client, linked into the command-line tool and the
// admin program: one Unix-socket connection per call, one request, one
// response (wire format in protocol.h). Access is decided by the service
// (socket mode and peer credentials), not inside the protocol.
#pragma once

#include <optional>
#include <string_view>
#include <type_traits>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace pw::ipc {

// The service cannot be reached (socket missing, refused, access denied,
// or the request could not be sent). Errors of Call that wrap it read
// "Der Postwerft-Dienst ist nicht erreichbar: <cause>".
inline constexpr Sentinel ErrNotRunning{"Der Postwerft-Dienst ist nicht erreichbar"};

// One call on the socket named by Endpoint(). params == nullptr sends no
// parameters. Returns the response's result, absent when it carried none.
// A method's error comes back with exactly the service's text; an answer
// that cannot be read is "Antwort des Dienstes nicht lesbar: <cause>". The
// context's deadline bounds connecting, writing and reading; cancelling it
// ends the call. Without a deadline only the wait for a busy socket is
// bounded (10 seconds).
Result<std::optional<json::Json>> CallJSON(const Context& ctx, std::string_view method,
                                           const json::Json* params = nullptr);

// Typed form: params encoded with ToJson (nullptr for none), the result
// decoded into *out with FromJson when out is given and the response has a
// result (keys without regard to case, missing keys keep their values).
//   ipc::Call(ctx, "status", nullptr, &status);
//   ipc::Call(ctx, "device.get", IDParam{7}, &details);
template <class P = std::nullptr_t, class R = std::nullptr_t>
Result<> Call(const Context& ctx, std::string_view method, const P& params = nullptr, R* out = nullptr) {
  using json::FromJson;
  using json::ToJson;
  std::optional<json::Json> encoded;
  if constexpr (std::is_same_v<P, json::Json>) {
    encoded = params;
  } else if constexpr (!std::is_same_v<P, std::nullptr_t>) {
    encoded = ToJson(params);
  }
  auto res = CallJSON(ctx, method, encoded ? &*encoded : nullptr);
  if (!res) return Fail(res.error());
  if constexpr (!std::is_same_v<R, std::nullptr_t>) {
    if (out != nullptr && res->has_value()) {
      if constexpr (std::is_same_v<R, json::Json>) {
        *out = std::move(**res);
      } else {
        return FromJson(**res, *out, "");
      }
    }
  }
  return Ok();
}

}  // namespace pw::ipc
