// The control channel's service side: a Unix stream socket (by default
// /run/postwerft/control.sock, see Endpoint) on which every connection
// carries one JSON request and one JSON response (protocol.h). The service
// core opens it with Listen at start and runs Serve in a task of its own;
// each request goes to the Handler, the control-method dispatcher.
//
// Access: the socket is mode 0660, owned by root and the group postwerft
// when that group exists, and every connection's peer is checked with
// SO_PEERCRED before a byte is read: root, the service's own user and
// members of the group are served, everybody else is refused.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "applog/logger.h"
#include "base/context.h"
#include "base/error.h"
#include "net/conn.h"
#include "platform/files.h"

namespace pw::json {
using Json = nlohmann::ordered_json;
}

namespace pw::ipc {

// The dispatcher: method name and the raw parameters (null when the request
// had none) to the result value or an error whose text the client gets
// unchanged. It runs with the service context, one call per connection,
// concurrently. An exception escaping it is caught ("interner Fehler").
using Handler =
    std::function<Result<json::Json>(const Context& ctx, const std::string& method, const json::Json& params)>;

inline constexpr std::string_view DefaultGroup = "postwerft";

struct ListenOptions {
  // The group whose members may use the socket (tests use their own).
  std::string Group = std::string(DefaultGroup);
};

class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next connection; net::ErrClosed once Close was called.
  Result<std::unique_ptr<net::Conn>> Accept();
  // From any thread: wakes a blocked Accept and removes the socket file
  // (unless another instance has replaced it meanwhile), so clients see at
  // once that the service is gone.
  void Close();

  [[nodiscard]] const std::string& Path() const { return path_; }
  [[nodiscard]] const std::string& Group() const { return group_; }

 private:
  friend Result<std::unique_ptr<Listener>> Listen(const std::string& path, const ListenOptions& opts);
  Listener(platform::UniqueFd fd, std::string path, std::string group, dev_t dev, ino_t ino);

  platform::UniqueFd fd_;
  std::atomic<bool> closed_{false};
  std::string path_;
  std::string group_;
  dev_t dev_;  // identity of the socket file we created
  ino_t ino_;
};

// Creates the socket at `path`: the parent directory is created with mode
// 0755 when missing; a stale socket file (nobody accepting) is replaced,
// a live one or any other kind of file is left alone and is an error. The
// new socket appears atomically with its final mode and owner.
Result<std::unique_ptr<Listener>> Listen(const std::string& path, const ListenOptions& opts = {});

inline constexpr std::chrono::milliseconds RequestTimeout = std::chrono::minutes(10);

struct ServeOptions {
  // For reading the request and writing the answer together.
  std::chrono::milliseconds Timeout = RequestTimeout;
  // After the service context ends: how long answers of requests still
  // running may take to be written.
  std::chrono::milliseconds StopGrace = std::chrono::seconds(5);
};

// Accepts connections until ctx is cancelled, each served in a task of its
// own; returns when the listener is closed and every task has ended.
// Connections still waiting for their request are dropped at the stop;
// running requests complete against the stopping service.
void Serve(const Context& ctx, Listener& listener, const Handler& handler, const applog::Logger& log,
           const ServeOptions& opts = {});

}  // namespace pw::ipc
