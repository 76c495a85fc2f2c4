/*
 * Sends syslog datagrams over a Unix socket at /dev/log or POSTWERFT_SYSLOG_SOCKET. OpenSystemLog
 * connects once up front and fails if that does not work. Syslog then formats each line outside
 * its lock and sends it under mu_, reconnecting when needed, while Close stops all later sends.
 * Nop accepts and discards every call.
 */
#include "platform/syslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"

namespace pw::platform {

namespace {

std::string SocketPath() {
  const char* env = std::getenv("POSTWERFT_SYSLOG_SOCKET");
  return env != nullptr && *env != '\0' ? env : "/dev/log";
}

Result<UniqueFd> Connect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path plus its terminating NUL must fit in sun_path, hence >= rather than >.
  if (path.size() >= sizeof addr.sun_path) return Fail("Pfad zu lang: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return Fail(Error::Wrap("socket", SysError()));
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return Fail(PathError("connect", path, errno));
  return fd;
}

class Syslog final : public SystemLog {
 public:
  Syslog(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  Result<> Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    return fd_.Close();
  }
  void Error(std::string_view text) override { Send(LOG_ERR, text); }
  void Info(std::string_view text) override { Send(LOG_INFO, text); }
  void Warning(std::string_view text) override { Send(LOG_WARNING, text); }

 private:
  void Send(int severity, std::string_view text) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    LocalTime lt = ToLocal(SystemClock::Instance().Now());
    // The priority combines facility and severity, e.g. daemon (24) with LOG_ERR (3) gives "<27>";
    // the day is space-padded to two places, as in "Mar  5".
    std::string msg = fmt::format("<{}>{} {:2} {:02}:{:02}:{:02} postwerft[{}]: {}", LOG_DAEMON | severity,
                                  kMonths[lt.month - 1], lt.day, lt.hour, lt.minute, lt.second, ::getpid(), text);
    std::lock_guard lock(mu_);
    // After Close no reconnect happens, so a closed log stays silent.
    if (closed_) return;
    // One reconnect covers a restarted log daemon; otherwise the line is lost.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // At most two sends: a failed send replaces the socket and tries once more, and if a connect
      // fails or the second send fails, the line is dropped.
      if (fd_.Valid() && ::send(fd_.Get(), msg.data(), msg.size(), MSG_NOSIGNAL) >= 0) return;
      auto fd = Connect(path_);
      if (!fd) return;
      fd_ = std::move(*fd);
    }
  }

  const std::string path_;
  std::mutex mu_;
  UniqueFd fd_;          // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

class Nop final : public SystemLog {
 public:
  Result<> Close() override { return Ok(); }
  void Error(std::string_view) override {}
  void Info(std::string_view) override {}
  void Warning(std::string_view) override {}
};

}  // namespace

Result<std::unique_ptr<SystemLog>> OpenSystemLog() {
  std::string path = SocketPath();
  auto fd = Connect(path);
  if (!fd) return Fail(fd.error());
  return std::unique_ptr<SystemLog>(new Syslog(path, std::move(*fd)));
}

std::unique_ptr<SystemLog> nopSys() {
  return std::make_unique<Nop>();
}

}  // namespace pw::platform
