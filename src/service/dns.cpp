/*
 * Wraps a c-ares channel so that lookups run synchronously under the caller's context. LookupHost
 * and LookupAddr each start one asynchronous query whose callback fills an Outcome on the caller's
 * stack. They then call wait, which polls the channel's sockets and feeds them to c-ares until the
 * callback sets done or the context ends. libraryInit must succeed before any channel is made, and
 * statusError turns every failing c-ares status into a German message.
 */
#include "service/dns.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>

#include <mutex>

#include "netutil/netutil.h"

namespace pw::service {

namespace {

using namespace std::chrono_literals;

// c-ares is initialised at most once per process, and that one attempt's status is kept, so a
// failed init makes every later New fail with the same message instead of retrying.
Result<> libraryInit() {
  static std::once_flag once;
  static int status = ARES_SUCCESS;
  std::call_once(once, [] { status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (status != ARES_SUCCESS)
    return Fail(Error(std::string("DNS-Auflösung nicht verfügbar: ") + ares_strerror(status)));
  return Ok();
}

// Not-found, no-data and bad-name share one text, so a name without an address of the asked kind
// reads like an unknown name; any other status falls back to the library's own text.
Error statusError(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
      return Error("Name nicht gefunden");
    case ARES_ETIMEOUT:
      return Error("Zeitüberschreitung bei der DNS-Anfrage");
    case ARES_ECONNREFUSED:
      return Error("DNS-Server nicht erreichbar");
    case ARES_ESERVFAIL:
      return Error("DNS-Server meldet einen Fehler");
    case ARES_EREFUSED:
      return Error("DNS-Server verweigert die Anfrage");
    default:
      return Error(std::string("DNS-Fehler: ") + ares_strerror(status));
  }
}

// Only IPv4 and IPv6 are formatted; any other family leaves the zero-filled buffer, which gives an
// empty string that LookupHost skips.
std::string addressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  else if (sa->sa_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  return buf;
}

// What a callback hands back to the waiting lookup.
struct Outcome {
  // Set by the callback and watched by wait through a reference, so the Outcome must outlive the
  // query.
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> values;
};

}  // namespace

// Owns the c-ares handle; a handle left null is never passed to ares_destroy.
struct Resolver::Channel {
  ares_channel ch = nullptr;
  ~Channel() {
    if (ch != nullptr) ares_destroy(ch);
  }
};

Resolver::Resolver(std::unique_ptr<Channel> ch) : ch_(std::move(ch)) {}
Resolver::~Resolver() = default;

Result<std::unique_ptr<Resolver>> Resolver::New() {
  if (auto r = libraryInit(); !r) return Fail(r.error());
  auto ch = std::make_unique<Channel>();
  ares_options opts{};
  // Short tries; the caller's deadline is the real limit.
  opts.timeout = 1000;
  opts.tries = 2;
  int status = ares_init_options(&ch->ch, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
  if (status != ARES_SUCCESS) {
    // Nulled so that ~Channel does not destroy a channel whose initialisation failed.
    ch->ch = nullptr;
    return Fail(Error(std::string("DNS-Auflösung nicht verfügbar: ") + ares_strerror(status)));
  }
  return std::unique_ptr<Resolver>(new Resolver(std::move(ch)));
}

Result<> Resolver::wait(const Context& ctx, const bool& done) {
  // The context is checked before any I/O on each round, so an already ended context cancels the
  // query at once.
  while (!done) {
    if (auto e = ctx.Err(); !e) {
      ares_cancel(ch_->ch);  // runs the callbacks with ARES_ECANCELLED
      return Fail(e.error());
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    // ares_getsock reports, for each slot, whether c-ares wants to read or write; only slots with
    // such a wish become pollfds.
    int bits = ares_getsock(ch_->ch, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) fds.push_back(pollfd{socks[i], events, 0});
    }
    // ares_timeout gives the next retry time capped at maxtv (200 ms). The poll wait is also
    // capped by ctx.Remaining(200ms), so if a retry is due in 1.2 s the wait is still 200 ms and
    // the context is checked again soon.
    timeval maxtv{0, 200000}, tv{};
    timeval* t = ares_timeout(ch_->ch, &maxtv, &tv);
    auto wait = std::chrono::milliseconds(t->tv_sec * 1000 + t->tv_usec / 1000);
    wait = std::min(wait, ctx.Remaining(200ms));
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    // A time-out or a poll error still runs c-ares without a socket, so it can expire queries and
    // send retries.
    if (n <= 0) {
      ares_process_fd(ch_->ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs and retries
      continue;
    }
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      // POLLERR and POLLHUP count as readable, so c-ares reads the socket itself and sees the
      // error or the closed connection.
      bool readable = (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      bool writable = (p.revents & POLLOUT) != 0;
      ares_process_fd(ch_->ch, readable ? p.fd : ARES_SOCKET_BAD, writable ? p.fd : ARES_SOCKET_BAD);
    }
  }
  return Ok();
}

Result<std::vector<std::string>> Resolver::LookupHost(const Context& ctx, std::string_view host) {
  Outcome out;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  std::string name(host);
  ares_getaddrinfo(
      ch_->ch, name.c_str(), nullptr, &hints,
      [](void* arg, int status, int, ares_addrinfo* res) {
        auto* o = static_cast<Outcome*>(arg);
        o->done = true;
        o->status = status;
        // res is null on failure; otherwise the callback owns it and frees it after copying the
        // addresses.
        if (res == nullptr) return;
        for (auto* n = res->nodes; n != nullptr; n = n->ai_next) {
          std::string text = addressText(n->ai_addr);
          if (!text.empty()) o->values.push_back(std::move(text));
        }
        ares_freeaddrinfo(res);
      },
      &out);
  // out lives on this stack frame, so wait must not return before the callback has run; when the
  // context ends, the cancel inside wait is what runs it.
  if (auto r = wait(ctx, out.done); !r) return Fail(r.error());
  if (out.status != ARES_SUCCESS) return Fail(statusError(out.status));
  // A success that yields no printable address is reported as "Name nicht gefunden".
  if (out.values.empty()) return Fail(statusError(ARES_ENODATA));
  return out.values;
}

Result<std::vector<std::string>> Resolver::LookupAddr(const Context& ctx, std::string_view ip) {
  auto addr = netutil::ParseAddr(ip);
  if (!addr) return Fail(addr.error());
  // The address is normalised first; a.Is4() then chooses the 4-byte AF_INET form or the 16-byte
  // AF_INET6 form of the query.
  netutil::Addr a = addr->Unmap().WithoutZone();
  Outcome out;
  ares_host_callback cb = [](void* arg, int status, int, hostent* h) {
    auto* o = static_cast<Outcome*>(arg);
    o->done = true;
    o->status = status;
    // The primary name comes first, then each alias, and an empty primary name is skipped; unlike
    // LookupHost, a success with no names returns an empty list.
    if (status != ARES_SUCCESS || h == nullptr) return;
    if (h->h_name != nullptr && h->h_name[0] != '\0') o->values.emplace_back(h->h_name);
    for (char** alias = h->h_aliases; alias != nullptr && *alias != nullptr; ++alias) o->values.emplace_back(*alias);
  };
  if (a.Is4())
    ares_gethostbyaddr(ch_->ch, a.Bytes().data(), 4, AF_INET, cb, &out);
  else
    ares_gethostbyaddr(ch_->ch, a.Bytes().data(), 16, AF_INET6, cb, &out);
  if (auto r = wait(ctx, out.done); !r) return Fail(r.error());
  if (out.status != ARES_SUCCESS) return Fail(statusError(out.status));
  return out.values;
}

}  // namespace pw::service
