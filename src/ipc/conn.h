// Module-internal pieces of the control channel shared by client and
// server: the socket address of a path, a Reader over a connection, and
// plain I/O error texts.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>

#include "base/error.h"
#include "base/io.h"
#include "net/conn.h"

namespace pw::ipc {

struct UnixAddr {
  sockaddr_un addr{};
  socklen_t len = 0;
};

// The address of a socket path; a path that does not fit sun_path is an
// error ("Socket-Pfad zu lang …").
Result<UnixAddr> UnixAddress(const std::string& path);

class ConnReader final : public Reader {
 public:
  explicit ConnReader(net::Conn& c) : c_(c) {}
  Result<size_t> Read(char* buf, size_t n) override { return c_.Read(buf, n); }

 private:
  net::Conn& c_;
};

// net::Conn names failures after the TCP peer, which a Unix socket does not
// have ("read : broken pipe"); this keeps only the system's text, with the
// original attached.
inline Error IOError(const Error& err) {
  if (const auto* d = err.As<ErrnoDetail>()) return Error(SysError(d->code).Message(), err);
  return err;
}

}  // namespace pw::ipc
