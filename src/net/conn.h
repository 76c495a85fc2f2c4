// TCP connections and listeners with deadlines and cancellation. Every
// blocking call honours the connection's read or write deadline, and
// Shutdown from any thread wakes it (a server stopping drops its
// connections that way). A connection can be upgraded in place to TLS by
// installing a StreamLayer that does its I/O through RawRead/RawWrite.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/files.h"

namespace pw::net {

// A read or write that passed its deadline ("i/o timeout").
inline constexpr Sentinel ErrTimeout{"Zeitüberschreitung"};
// I/O on a connection or listener after Shutdown/Close.
inline constexpr Sentinel ErrClosed{"Verbindung geschlossen"};

using Deadline = std::chrono::steady_clock::time_point;

// What a TLS layer reports about the secured connection.
struct TLSInfo {
  std::string version;  // "TLS1.2"
  std::string cipher;   // suite name
};

// A byte stream on top of the socket (TLS). Reads and writes go through
// the owning Conn's RawRead/RawWrite, so deadlines and Shutdown apply.
class StreamLayer {
 public:
  virtual ~StreamLayer() = default;
  // 0 at the peer's orderly end.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual Result<> Write(std::string_view data) = 0;
  // Sends the closing notification where the protocol has one (best effort).
  virtual void CloseNotify() = 0;
  [[nodiscard]] virtual TLSInfo Info() const = 0;
};

class Conn {
 public:
  // Takes a connected socket.
  explicit Conn(platform::UniqueFd fd);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects to host:port; the context bounds name resolution and connect.
  static Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const std::string& host, int port);

  // Up to n bytes; 0 at the peer's orderly end. Through the TLS layer when
  // one is installed.
  Result<size_t> Read(char* buf, size_t n);
  // All bytes or an error.
  Result<> Write(std::string_view data);

  // Absent: no limit. Apply to the next and all later calls.
  void SetReadDeadline(std::optional<Deadline> d);
  void SetWriteDeadline(std::optional<Deadline> d);
  void SetDeadline(std::optional<Deadline> d) {
    SetReadDeadline(d);
    SetWriteDeadline(d);
  }

  // Socket-level I/O for stream layers (and for Read/Write without one).
  Result<size_t> RawRead(char* buf, size_t n);
  Result<size_t> RawWrite(const char* buf, size_t n);

  // Installs the TLS layer after its handshake; from then on Read/Write
  // go through it.
  void SetLayer(std::unique_ptr<StreamLayer> layer);
  // The TLS state, or nothing while the connection is plain.
  [[nodiscard]] std::optional<TLSInfo> TLS() const;

  // From any thread: wakes blocked calls; later I/O fails with ErrClosed.
  void Shutdown();
  // Sends the TLS close notification (if any) and closes the socket.
  void Close();

  // Addresses as "ip:port" (IPv6 in brackets); IPv4-mapped IPv6 addresses
  // are shown as IPv4.
  [[nodiscard]] const std::string& RemoteAddr() const { return remoteAddr_; }
  [[nodiscard]] const std::string& RemoteIP() const { return remoteIP_; }
  [[nodiscard]] const std::string& LocalAddr() const { return localAddr_; }
  [[nodiscard]] int Fd() const { return fd_.Get(); }

 private:
  // Waits until the socket is ready for `events` or the deadline passes.
  Result<> Wait(short events, std::optional<Deadline> deadline);
  std::optional<Deadline> ReadDeadline() const;
  std::optional<Deadline> WriteDeadline() const;

  platform::UniqueFd fd_;
  std::atomic<bool> shut_{false};
  mutable std::mutex mu_;                  // guards the deadlines and the release of fd_
  std::optional<Deadline> readDeadline_;   // guarded by mu_
  std::optional<Deadline> writeDeadline_;  // guarded by mu_
  std::unique_ptr<StreamLayer> layer_;     // set once by the connection's own thread
  std::string remoteAddr_, remoteIP_, localAddr_;
};

class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // host empty: all interfaces (IPv6 and IPv4); otherwise a literal
  // address or a name. port 0 picks a free port.
  static Result<std::unique_ptr<Listener>> Listen(const std::string& host, int port);

  // The next connection; ErrClosed once Close was called.
  Result<std::unique_ptr<Conn>> Accept();
  // From any thread; wakes a blocked Accept.
  void Close();
  // The local address as the system reports it ("[::]:25", "127.0.0.1:2525").
  [[nodiscard]] const std::string& Addr() const { return addr_; }
  [[nodiscard]] int Port() const { return port_; }

 private:
  Listener(platform::UniqueFd fd, std::string addr, int port);
  platform::UniqueFd fd_;
  std::atomic<bool> closed_{false};
  std::string addr_;
  int port_;
};

// "host:port", with brackets around IPv6 literals.
std::string JoinHostPort(std::string_view host, int port);

}  // namespace pw::net
