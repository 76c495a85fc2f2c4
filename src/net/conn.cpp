/*
 * Wraps nonblocking TCP sockets so that every read, write, accept and dial waits in poll, one
 * bounded slice at a time, and rechecks a closed flag between slices. Conn does its I/O either
 * directly on the socket or through an installed StreamLayer, and that layer calls back into
 * RawRead and RawWrite, so it inherits the same deadlines and cancellation. The deadlines and the
 * release of the descriptor share one mutex. Listener binds, reports the address and port it
 * really got, and hands out accepted sockets as Conns.
 */
#include "net/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pw::net {

namespace {

using namespace std::chrono_literals;
using platform::UniqueFd;

// Poll in slices so a Shutdown from another thread is seen promptly even
// where shutdown(2) does not wake poll (listening sockets).
constexpr auto kTick = 200ms;

// Keeps the existing flags and adds O_NONBLOCK, so recv and send return EAGAIN instead of blocking
// and the wait loops below stay in control.
void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// "ip" and "ip:port" of a socket address; IPv4-mapped IPv6 shown as IPv4.
std::pair<std::string, std::string> FormatAddr(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  int port = 0;
  bool v6 = false;
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    port = ntohs(a.sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      ::inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], buf, sizeof buf);
    } else {
      ::inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
      v6 = true;
    }
    port = ntohs(a.sin6_port);
  } else {
    return {"", ""};
  }
  std::string ip = buf;
  // Only a true IPv6 address gets brackets: ::1 with port 587 yields {"::1", "[::1]:587"}.
  return {ip, (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port)};
}

// A listening socket on the first address of host:port in `family`.
Result<UniqueFd> listenOn(const std::string& host, int port, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  // An empty host passes null, and with AI_PASSIVE that resolves to the wildcard address.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return Fail(Error(gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  UniqueFd fd(::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, res->ai_protocol));
  if (!fd.Valid()) return Fail(SysError());
  // SO_REUSEADDR lets a restart bind the port while old connections are still in TIME_WAIT.
  int one = 1, zero = 0;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Only for the wildcard IPv6 socket, clearing IPV6_V6ONLY lets the one socket accept IPv4
  // clients as mapped addresses.
  if (res->ai_family == AF_INET6 && host.empty()) ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd.Get(), res->ai_addr, res->ai_addrlen) != 0) return Fail(SysError());
  if (::listen(fd.Get(), 128) != 0) return Fail(SysError());
  return fd;
}

std::string PeerAddr(int fd, bool local, std::string* ipOut = nullptr) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = local ? ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                 : ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return "";
  auto [ip, addr] = FormatAddr(ss);
  if (ipOut != nullptr) *ipOut = ip;
  return addr;
}

// Returns milliseconds for poll: kTick when there is no deadline, otherwise the time left plus 1
// ms, capped at kTick. With 450 ms left it gives 200, with 50 ms left it gives 51, and with a
// passed deadline it gives 0.
int PollTimeout(std::optional<Deadline> deadline) {
  auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(kTick);
  if (!deadline) return static_cast<int>(slice.count());
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left < 0ms) return 0;
  // Round up so a wait never ends a hair before the deadline and spins.
  return static_cast<int>(std::min(left + 1ms, slice).count());
}

}  // namespace

// Brackets any host that contains a colon: ("::1", 25) gives [::1]:25, and ("mail", 25) gives
// mail:25.
std::string JoinHostPort(std::string_view host, int port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

// --- Conn ------------------------------------------------------------------------

Conn::Conn(UniqueFd fd) : fd_(std::move(fd)) {
  // Nonblocking mode is set again whatever the caller passed in, and TCP_NODELAY sends short
  // protocol lines without waiting to coalesce them.
  SetNonBlocking(fd_.Get());
  int one = 1;
  ::setsockopt(fd_.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  remoteAddr_ = PeerAddr(fd_.Get(), false, &remoteIP_);
  localAddr_ = PeerAddr(fd_.Get(), true);
}

Conn::~Conn() = default;

Result<std::unique_ptr<Conn>> Conn::Dial(const Context& ctx, const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0)
    return Fail(Error("dial tcp " + JoinHostPort(host, port) + ": lookup " + host + ": " + gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  // Addresses are tried in resolver order. The error returned is the one from the last address
  // that failed, or this one when the list holds no address.
  Error last("dial tcp " + JoinHostPort(host, port) + ": keine Adresse");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!fd.Valid()) {
      last = Error::Wrap("dial tcp " + JoinHostPort(host, port), SysError());
      continue;
    }
    // A nonblocking connect normally returns EINPROGRESS; completion is then detected by polling
    // for writability.
    if (::connect(fd.Get(), ai->ai_addr, ai->ai_addrlen) == 0 || errno == EINPROGRESS) {
      for (;;) {
        // The context is checked before every poll, so a cancellation or a passed context deadline
        // aborts the dial between polls.
        if (auto e = ctx.Err(); !e) return Fail(Error::Wrap("dial tcp " + JoinHostPort(host, port), e.error()));
        pollfd p{fd.Get(), POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(ctx.Remaining(std::chrono::milliseconds(200)).count()));
        // Readiness or a poll error other than EINTR ends the wait, and the real outcome is then
        // read from SO_ERROR.
        if (n < 0 && errno != EINTR) break;
        if (n > 0) break;
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
      // An SO_ERROR of zero means connected; any other value becomes this address's error, and the
      // next address is tried.
      if (err == 0) return std::make_unique<Conn>(std::move(fd));
      last = Error::Wrap("dial tcp " + JoinHostPort(host, port), SysError(err));
    } else {
      last = Error::Wrap("dial tcp " + JoinHostPort(host, port), SysError());
    }
  }
  return Fail(last);
}

void Conn::SetReadDeadline(std::optional<Deadline> d) {
  std::lock_guard lock(mu_);
  readDeadline_ = d;
}

void Conn::SetWriteDeadline(std::optional<Deadline> d) {
  std::lock_guard lock(mu_);
  writeDeadline_ = d;
}

std::optional<Deadline> Conn::ReadDeadline() const {
  std::lock_guard lock(mu_);
  return readDeadline_;
}

std::optional<Deadline> Conn::WriteDeadline() const {
  std::lock_guard lock(mu_);
  return writeDeadline_;
}

// Polls in slices so shut_ and the deadline are rechecked each time around. A zero result or EINTR
// loops again, while any readiness, including POLLERR or POLLHUP, returns Ok so the following recv
// or send reports the actual condition.
Result<> Conn::Wait(short events, std::optional<Deadline> deadline) {
  for (;;) {
    if (shut_.load()) return Fail(ErrClosed);
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return Fail(ErrTimeout);
    pollfd p{fd_.Get(), events, 0};
    int n = ::poll(&p, 1, PollTimeout(deadline));
    if (n < 0 && errno != EINTR) return Fail(Error::Wrap("poll", SysError()));
    if (n > 0) return Ok();
  }
}

// recv is tried first, and the call waits only on EAGAIN, using the read deadline as it stands at
// that moment.
Result<size_t> Conn::RawRead(char* buf, size_t n) {
  for (;;) {
    if (shut_.load()) return Fail(ErrClosed);
    ssize_t got = ::recv(fd_.Get(), buf, n, 0);
    if (got >= 0) {
      // shutdown(2) makes a blocked or later recv return 0. With shut_ set, that 0 is reported as
      // ErrClosed, not as the peer's orderly end.
      if (got == 0 && shut_.load()) return Fail(ErrClosed);
      return static_cast<size_t>(got);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Error::Wrap("read " + remoteAddr_, SysError()));
    if (auto r = Wait(POLLIN, ReadDeadline()); !r) return Fail(r.error());
  }
}

Result<size_t> Conn::RawWrite(const char* buf, size_t n) {
  for (;;) {
    if (shut_.load()) return Fail(ErrClosed);
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE signal.
    // The count returned may be partial.
    ssize_t put = ::send(fd_.Get(), buf, n, MSG_NOSIGNAL);
    if (put >= 0) return static_cast<size_t>(put);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Error::Wrap("write " + remoteAddr_, SysError()));
    if (auto r = Wait(POLLOUT, WriteDeadline()); !r) return Fail(r.error());
  }
}

Result<size_t> Conn::Read(char* buf, size_t n) {
  if (layer_) return layer_->Read(buf, n);
  return RawRead(buf, n);
}

Result<> Conn::Write(std::string_view data) {
  if (layer_) return layer_->Write(data);
  // Loops RawWrite until every byte is sent, each call waiting against the write deadline; if
  // 10000 bytes are asked for and 6000 go out, the rest retry with 4000.
  while (!data.empty()) {
    auto put = RawWrite(data.data(), data.size());
    if (!put) return Fail(put.error());
    data.remove_prefix(*put);
  }
  return Ok();
}

// Replaces any earlier layer without a close notification. Read and Write use layer_ without the
// lock, so only the connection's own thread may call this.
void Conn::SetLayer(std::unique_ptr<StreamLayer> layer) {
  layer_ = std::move(layer);
}

std::optional<TLSInfo> Conn::TLS() const {
  if (!layer_) return std::nullopt;
  return layer_->Info();
}

void Conn::Shutdown() {
  // Under the lock Close releases the descriptor with: a cancel racing the
  // close must not hit a number another thread has already reused.
  std::lock_guard lock(mu_);
  // The exchange makes a repeated Shutdown a no-op and marks the Conn shut before the socket is
  // shut down, so the woken calls see ErrClosed.
  if (shut_.exchange(true) || !fd_.Valid()) return;
  ::shutdown(fd_.Get(), SHUT_RDWR);
}

void Conn::Close() {
  // The close notification is only tried while the Conn is still open; after Shutdown, RawWrite
  // would refuse it at once.
  if (layer_ && !shut_.load()) {
    // A peer that stopped reading must not hold the close up.
    SetWriteDeadline(std::chrono::steady_clock::now() + 1s);
    layer_->CloseNotify();
  }
  // shut_ is set before the layer and descriptor are destroyed, so a call that checks it
  // afterwards fails with ErrClosed.
  shut_.store(true);
  layer_.reset();
  std::lock_guard lock(mu_);
  fd_.Reset();
}

// --- Listener ----------------------------------------------------------------------

Listener::Listener(UniqueFd fd, std::string addr, int port) : fd_(std::move(fd)), addr_(std::move(addr)), port_(port) {}

Listener::~Listener() = default;

Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& host, int port) {
  std::string where = "listen tcp " + JoinHostPort(host, port);
  // All interfaces means one dual-stack IPv6 socket. A host without IPv6 may
  // fail to resolve "::" or (ipv6.disable=1) resolve it and refuse the
  // socket; fall back to IPv4 rather than leave the host without a listener.
  auto fd = listenOn(host, port, host.empty() ? AF_INET6 : AF_UNSPEC);
  // The fallback applies only to the all-interfaces case. EAFNOSUPPORT, or an error with no errno
  // detail such as a failed lookup, retries with IPv4, while a named host's error is returned as
  // it is.
  if (!fd && host.empty() && (IsErrno(fd.error(), EAFNOSUPPORT) || !fd.error().As<ErrnoDetail>()))
    fd = listenOn(host, port, AF_INET);
  if (!fd) return Fail(Error::Wrap(where, fd.error()));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd->Get(), reinterpret_cast<sockaddr*>(&ss), &len);
  auto [ip, addr] = FormatAddr(ss);
  // The port is read back through getsockname, so a request for port 0 reports the port the kernel
  // chose.
  int actualPort = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port)
                                           : ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
  return std::unique_ptr<Listener>(new Listener(std::move(*fd), addr, actualPort));
}

Result<std::unique_ptr<Conn>> Listener::Accept() {
  for (;;) {
    if (closed_.load()) return Fail(ErrClosed);
    int c = ::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c >= 0) return std::make_unique<Conn>(UniqueFd(c));
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // An error that comes after Close means the socket was shut down underneath, so ErrClosed is
      // reported instead of the raw errno.
      if (closed_.load()) return Fail(ErrClosed);
      int err = errno;
      // Out of descriptors or memory: back off briefly rather than spin.
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 100);
        continue;
      }
      return Fail(Error::Wrap("accept " + addr_, SysError(err)));
    }
    // When nothing is pending, waits up to one tick and loops to recheck closed_; the poll result
    // is ignored because accept4 reports the outcome.
    pollfd p{fd_.Get(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kTick).count()));
  }
}

void Listener::Close() {
  // Only the first Close shuts the socket down; the descriptor stays owned by fd_.
  if (closed_.exchange(true)) return;
  ::shutdown(fd_.Get(), SHUT_RDWR);
}

}  // namespace pw::net
