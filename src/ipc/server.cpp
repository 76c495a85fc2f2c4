#include "ipc/server.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/random.h"
#include "base/text.h"
#include "ipc/conn.h"
#include "ipc/protocol.h"

namespace pw::ipc {

namespace {

using namespace std::chrono_literals;
using platform::UniqueFd;

constexpr auto kAcceptTick = 200ms;
constexpr auto kAcceptRetry = 100ms;
constexpr auto kLinger = 2s;

std::optional<gid_t> LookupGroup(const std::string& name) {
  if (name.empty()) return std::nullopt;
  group gr{};
  group* found = nullptr;
  std::vector<char> buf(16384);
  for (;;) {
    int rc = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 22)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return gr.gr_gid;
  }
}

// Whether a process accepts connections on the socket file.
bool Alive(const UnixAddr& addr) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) return false;
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr.addr), addr.len) == 0) return true;
  return errno == EAGAIN;  // a full backlog is a live service too
}

struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

Result<Peer> PeerOf(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return Fail(Error::Wrap("Kennung des Aufrufers nicht lesbar", SysError()));
  return Peer{cred.pid, cred.uid, cred.gid};
}

// The supplementary groups of the peer process as the kernel saw them at
// connect (SO_PEERGROUPS); the user's groups from the group database where
// the kernel cannot tell.
std::vector<gid_t> PeerGroups(int fd, const Peer& peer) {
  std::vector<gid_t> groups(64);
  for (int tries = 0; tries < 4; ++tries) {
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      return groups;
    }
    if (errno != ERANGE) break;
    groups.resize(len / sizeof(gid_t) + 1);
  }
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(peer.uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  int n = 64;
  groups.assign(static_cast<size_t>(n), 0);
  if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
    groups.assign(static_cast<size_t>(n), 0);
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) return {};
  }
  groups.resize(static_cast<size_t>(n));
  return groups;
}

bool Allowed(int fd, const Peer& peer, const std::string& group) {
  if (peer.uid == 0 || peer.uid == ::geteuid()) return true;
  auto gid = LookupGroup(group);
  if (!gid) return false;
  if (peer.gid == *gid) return true;
  auto groups = PeerGroups(fd, peer);
  return std::find(groups.begin(), groups.end(), *gid) != groups.end();
}

// Writes one response; a client that has gone away is no error of ours.
void writeResp(net::Conn& conn, const json::Json* result, std::string_view error) {
  (void)conn.Write(EncodeResponse(result, error));
}

// Lets the answer reach the client before the connection is closed: a Unix socket
// closed with unread bytes in its queue makes the peer's next read fail
// with "connection reset" even where the answer is still waiting to be
// read. So the sending side is closed first (the client reads the answer
// and the end), and what the client still sends is read and dropped until
// it closes too, for at most kLinger.
void linger(net::Conn& conn) {
  ::shutdown(conn.Fd(), SHUT_WR);
  conn.SetReadDeadline(std::chrono::steady_clock::now() + kLinger);
  char buf[65536];
  for (;;) {
    auto n = conn.Read(buf, sizeof buf);
    if (!n || *n == 0) break;
  }
}

// One request on one connection, within the connection's deadline.
// `reading` drops to false once the request has been read, so that a
// stopping service knows which connections are still waiting for theirs.
void handle(const Context& ctx, net::Conn& conn, const Handler& handler, const applog::Logger& log,
            std::atomic<bool>& reading) {
  ConnReader in(conn);
  auto text = ReadMessage(in);
  auto req = text ? DecodeRequest(*text) : Result<Request>(Fail(text.error()));
  reading.store(false);
  if (!req) {
    writeResp(conn, nullptr, "ungültige Anfrage");
    return;
  }
  Result<json::Json> res = Fail(Error("interner Fehler"));
  try {
    res = handler(ctx, req->Method, req->Params);
  } catch (const std::exception& e) {
    log.Error("IPC panic", {{"methode", req->Method}, {"panic", e.what()}});
    res = Fail(Error("interner Fehler"));
  } catch (...) {
    log.Error("IPC panic", {{"methode", req->Method}, {"panic", "unbekannte Ausnahme"}});
    res = Fail(Error("interner Fehler"));
  }
  if (!res) {
    // An error without text must not reach the client as a success.
    const std::string& msg = res.error().Message();
    writeResp(conn, nullptr, msg.empty() ? "unbekannter Fehler" : msg);
    return;
  }
  if (res->is_discarded()) {
    writeResp(conn, nullptr, "Ergebnis nicht als JSON darstellbar");
    return;
  }
  writeResp(conn, &*res, "");
}

}  // namespace

// --- Listener -------------------------------------------------------------------

Listener::Listener(UniqueFd fd, std::string path, std::string group, dev_t dev, ino_t ino)
    : fd_(std::move(fd)), path_(std::move(path)), group_(std::move(group)), dev_(dev), ino_(ino) {}

Listener::~Listener() {
  Close();
}

Result<std::unique_ptr<net::Conn>> Listener::Accept() {
  for (;;) {
    if (closed_.load()) return Fail(net::ErrClosed);
    int c = ::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c >= 0) return std::make_unique<net::Conn>(UniqueFd(c));
    const int err = errno;
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      if (closed_.load()) return Fail(net::ErrClosed);
      return Fail(Error::Wrap("accept " + path_, SysError(err)));
    }
    // Polled in slices: shutdown(2) does not wake a poll on a listening
    // Unix socket, the flag does.
    pollfd p{fd_.Get(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(kAcceptTick.count()));
  }
}

void Listener::Close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_.Get(), SHUT_RDWR);
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
}

Result<std::unique_ptr<Listener>> Listen(const std::string& path, const ListenOptions& opts) {
  auto fail = [&](const Error& cause) { return Fail(Error::Wrap("Steuerkanal " + path, cause)); };
  auto addr = UnixAddress(path);
  if (!addr) return Fail(addr.error());

  const auto parent = std::filesystem::path(path).parent_path();
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (auto r = platform::MakeDirs(dir, 0755); !r) return fail(r.error());
    // The mode must not depend on the umask: clients have to reach the socket.
    if (::chmod(dir.c_str(), 0755) != 0) return fail(platform::PathError("chmod", dir, errno));
  }

  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(Error("Datei ist vorhanden und kein Socket"));
    if (Alive(*addr)) return fail(Error("wird bereits von einem laufenden Dienst verwendet"));
  }

  // Bound under a temporary name and renamed into place once mode and owner
  // are right, so the path never shows a socket with other rights, and a
  // stale socket file is replaced in one step.
  auto rnd = RandomBytes(4);
  if (!rnd) return fail(rnd.error());
  std::string tmp = dir + "/.pw-" + Hex(*rnd);
  auto tmpAddr = UnixAddress(tmp);
  if (!tmpAddr) return fail(tmpAddr.error());

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) return fail(Error::Wrap("socket", SysError()));
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&tmpAddr->addr), tmpAddr->len) != 0)
    return fail(platform::PathError("bind", tmp, errno));
  auto discard = [&](const Error& e) {
    ::unlink(tmp.c_str());
    return fail(e);
  };
  if (::chmod(tmp.c_str(), 0660) != 0) return discard(platform::PathError("chmod", tmp, errno));
  const auto gid = LookupGroup(opts.Group);
  if (::geteuid() == 0) {
    if (::chown(tmp.c_str(), 0, gid.value_or(0)) != 0) return discard(platform::PathError("chown", tmp, errno));
  } else if (gid) {
    // Not root: hand the socket to the group if this user belongs to it.
    (void)::chown(tmp.c_str(), static_cast<uid_t>(-1), *gid);
  }
  if (::listen(fd.Get(), SOMAXCONN) != 0) return discard(Error::Wrap("listen", SysError()));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return discard(platform::PathError("rename", tmp, errno));
  if (::lstat(path.c_str(), &st) != 0) return fail(platform::PathError("stat", path, errno));
  return std::unique_ptr<Listener>(new Listener(std::move(fd), path, opts.Group, st.st_dev, st.st_ino));
}

// --- Serve ----------------------------------------------------------------------

void Serve(const Context& ctx, Listener& listener, const Handler& handler, const applog::Logger& log,
           const ServeOptions& opts) {
  struct Task {
    std::unique_ptr<net::Conn> conn;
    std::atomic<bool> reading{true};
    std::atomic<bool> done{false};
    std::jthread thread;
  };
  std::mutex mu;
  std::list<std::unique_ptr<Task>> tasks;  // guarded by mu
  bool stopping = false;                   // guarded by mu

  auto stopAll = [&] {
    std::lock_guard lock(mu);
    if (stopping) return;
    stopping = true;
    listener.Close();
    const auto grace = std::chrono::steady_clock::now() + opts.StopGrace;
    for (auto& t : tasks) {
      if (t->done.load()) continue;
      if (t->reading.load())
        t->conn->Shutdown();
      else
        t->conn->SetDeadline(grace);
    }
  };
  std::stop_callback onStop(ctx.StopToken(), stopAll);

  auto serveOne = [&](Task& t) {
    try {
      net::Conn& conn = *t.conn;
      conn.SetDeadline(std::chrono::steady_clock::now() + opts.Timeout);
      auto peer = PeerOf(conn.Fd());
      if (!peer || !Allowed(conn.Fd(), *peer, listener.Group())) {
        // Refused before reading anything; the answer tells an honest user why.
        t.reading.store(false);
        if (peer)
          log.Warn("IPC-Verbindung abgelehnt",
                   {{"uid", static_cast<long long>(peer->uid)}, {"pid", static_cast<long long>(peer->pid)}});
        else
          log.Warn("IPC-Verbindung abgelehnt", {{"fehler", peer.error()}});
        writeResp(conn, nullptr,
                  "Zugriff verweigert: den Postwerft-Dienst dürfen nur root und Mitglieder der Gruppe „" +
                      listener.Group() + "“ steuern");
      } else {
        handle(ctx, conn, handler, log, t.reading);
      }
      linger(conn);
    } catch (...) {
      // Nothing may end the service from a connection task (out of memory
      // while encoding a huge answer, say); the connection is simply lost.
    }
    // Under the lock, so stopAll never touches a descriptor being closed.
    std::lock_guard lock(mu);
    t.conn->Close();
    t.done.store(true);
  };

  for (;;) {
    std::vector<std::unique_ptr<Task>> finished;
    {
      std::lock_guard lock(mu);
      for (auto it = tasks.begin(); it != tasks.end();) {
        if ((*it)->done.load()) {
          finished.push_back(std::move(*it));
          it = tasks.erase(it);
        } else {
          ++it;
        }
      }
    }
    finished.clear();  // joins threads that have already ended

    auto conn = listener.Accept();
    if (!conn) {
      if (ctx.Cancelled() || conn.error().Is(net::ErrClosed)) break;
      log.Error("IPC accept", {{"fehler", conn.error()}});
      ctx.SleepFor(kAcceptRetry);
      continue;
    }
    std::lock_guard lock(mu);
    if (stopping) {
      (*conn)->Close();
      continue;
    }
    auto task = std::make_unique<Task>();
    task->conn = std::move(*conn);
    Task* t = task.get();
    tasks.push_back(std::move(task));
    t->thread = std::jthread([&serveOne, t] { serveOne(*t); });
  }

  stopAll();
  std::list<std::unique_ptr<Task>> rest;
  {
    std::lock_guard lock(mu);
    rest.swap(tasks);
  }
  rest.clear();  // joins every connection task
}

}  // namespace pw::ipc
