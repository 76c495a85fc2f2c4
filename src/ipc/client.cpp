#include "ipc/client.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <stop_token>

#include "ipc/conn.h"
#include "ipc/protocol.h"
#include "net/conn.h"
#include "platform/files.h"

namespace pw::ipc {

namespace {

using namespace std::chrono_literals;

// How long a call without a deadline waits for a socket whose backlog is
// full, and how often it tries again.
constexpr auto kBusyWait = 10s;
constexpr auto kBusyRetry = 20ms;

// "%w: %v" of ErrNotRunning and the cause: its text first, both findable.
Error NotRunning(const Error& cause) {
  return Error(std::string(ErrNotRunning.text) + ": " + cause.Message(), Error::Join({Error(ErrNotRunning), cause}));
}

Result<std::unique_ptr<net::Conn>> Dial(const Context& ctx, const std::string& path) {
  auto addr = UnixAddress(path);
  if (!addr) return Fail(addr.error());
  const auto giveUp = ctx.Deadline().value_or(Context::Clock::now() + kBusyWait);
  for (;;) {
    if (auto e = ctx.Err(); !e) return Fail(e.error());
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.Valid()) return Fail(Error::Wrap("socket", SysError()));
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr->addr), addr->len) == 0)
      return std::make_unique<net::Conn>(std::move(fd));
    const int err = errno;
    if (err == EINTR) continue;
    // EAGAIN: the listen backlog is full (the service is busy), so try
    // again; everything else, a missing socket first of all, fails at once.
    if (err != EAGAIN) return Fail(platform::PathError("connect", path, err));
    if (Context::Clock::now() >= giveUp) return Fail(Error::Wrap("connect " + path, Error(ErrDeadlineExceeded)));
    ctx.SleepFor(kBusyRetry);
  }
}

}  // namespace

Result<std::optional<json::Json>> CallJSON(const Context& ctx, std::string_view method, const json::Json* params) {
  auto conn = Dial(ctx, Endpoint());
  if (!conn) return Fail(NotRunning(conn.error()));
  net::Conn& c = **conn;
  std::stop_callback cancel(ctx.StopToken(), [&c] { c.Shutdown(); });
  if (auto d = ctx.Deadline()) c.SetDeadline(*d);

  const auto written = c.Write(EncodeRequest(method, params));
  // Even when the request could not be sent whole, the service may have
  // answered already (a request over the limit is refused after the
  // limit): that answer says more than the broken pipe.
  ConnReader in(c);
  auto text = ReadMessage(in);
  c.Close();
  if (!text) {
    if (!written) return Fail(NotRunning(IOError(written.error())));
    return Fail(Error::Wrap("Antwort des Dienstes nicht lesbar", IOError(text.error())));
  }
  auto resp = DecodeResponse(*text);
  if (!resp) return Fail(Error::Wrap("Antwort des Dienstes nicht lesbar", resp.error()));
  if (!resp->Error.empty()) return Fail(Error(resp->Error));
  return std::move(resp->Result);
}

}  // namespace pw::ipc
