// The control channel end to end on a real Unix socket: a test handler
// stands in for the service's dispatcher.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "base/text.h"
#include "ipc/client.h"
#include "ipc/protocol.h"
#include "ipc/server.h"
#include "model/json.h"
#include "support/memory_sink.h"
#include "support/tempdir.h"

namespace pw::ipc {
namespace {

using namespace std::chrono_literals;

// A plain client socket, for what Call would never send.
class RawClient {
 public:
  // The address is zero-initialised and the copy leaves room for the terminating NUL. connect's
  // outcome is stored, not asserted, so a test can check connected() itself.
  explicit RawClient(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // The 10 s send and receive timeouts make a server that never answers end ReadAll and Send
    // with an error, not hang the test forever.
    timeval tv{10, 0};  // every read is bounded
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { ::close(fd_); }
  [[nodiscard]] bool connected() const { return connected_; }
  // Loops because send may accept only part of the data. MSG_NOSIGNAL turns a write to a peer that
  // has closed into an error return instead of SIGPIPE ending the test process. On error the rest
  // is dropped silently.
  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Half-close: the server sees end of input after the request while the read side stays open for
  // the answer. This is how requests without a trailing newline or with no bytes at all are
  // framed.
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }
  // Everything up to the server's close (or at most `max` bytes).
  std::string ReadAll(size_t max = SIZE_MAX) {
    std::string out;
    char buf[65536];
    while (out.size() < max) {
      // The read size is capped by what is still allowed. ReadAll(10) on an empty buffer asks for
      // min(65536, 10) = 10 bytes, so it returns at most the first 10 bytes.
      ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, max - out.size()), 0);
      // Zero is the server's orderly close and a negative value is an error, including a receive
      // timeout. Both end the loop with what arrived so far.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  // -1 when socket() failed; connect on it then fails and connected_ stays false.
  int fd_;
  bool connected_ = false;
};

// Each test gets its own temporary directory with the socket under run/, a service run by Serve on
// a background thread, and a test handler.
class Channel : public ::testing::Test {
 protected:
  // Call takes its socket path from this variable, as the unreachable-service test shows by
  // changing it, so every Call without a path reaches this fixture's socket.
  Channel() { setenv("POSTWERFT_SOCKET", path().c_str(), 1); }
  // Serve gets stop_'s context, not the thread's stop token, so the thread is only joined after
  // stop_ is cancelled.
  ~Channel() override { Stop(); }

  // An ASSERT failure here only returns from Start. opts is captured by value so the serving
  // thread does not depend on the caller's argument.
  void Start(ServeOptions opts = {}, ListenOptions lo = {}) {
    auto l = Listen(path(), lo);
    ASSERT_TRUE(l) << l.error().Message();
    listener_ = std::move(*l);
    serving_ = std::jthread([this, opts] {
      Serve(
          stop_.ctx(), *listener_,
          [this](const Context& ctx, const std::string& m, const json::Json& p) { return Handle(ctx, m, p); }, log_,
          opts);
      // Set only after Serve has returned, so a test can check that Serve itself ended when
      // cancelled.
      served_ = true;
    });
  }
  // Runs both from tests and from the destructor. The joinable check skips the second join.
  void Stop() {
    stop_.Cancel();
    if (serving_.joinable()) serving_.join();
  }

  // Stands in for the dispatcher: each method name produces one kind of outcome a test needs.
  // These are a fixed result, echoed params, a plain error, a standard exception, a non-standard
  // throw, an oversized string and a request that blocks.
  Result<json::Json> Handle(const Context& ctx, const std::string& method, const json::Json& params) {
    if (method == "ping") return json::Json{{"version", "0.9.2"}};
    if (method == "echo") return params;
    if (method == "fail") return Fail(Error("nicht gefunden"));
    if (method == "throw") throw std::runtime_error("kaputt");
    // A thrown value that is not a std::exception, which the log test expects to see as
    // "unbekannte Ausnahme".
    if (method == "throwInt") throw 42;
    // Returns a JSON string of params characters. With params 16777216 the answer is over 16 MiB,
    // and with MaxMessage+1 the encoded answer is over the message limit.
    if (method == "big") return json::Json(std::string(params.get<size_t>(), 'x'));
    if (method == "hold") {
      // Until the test releases it, or the service stops (then with an error).
      std::unique_lock lock(mu_);
      // Counted under mu_ and announced, so WaitHolding sees the request is inside the handler
      // before the test acts.
      ++holding_;
      cv_.notify_all();
      // The wait ends on release, after 20 s, or when the service's context is cancelled. The stop
      // test relies on cancellation to end it long before the 20 s.
      WaitUntil(ctx, cv_, lock, Context::Clock::now() + 20s, [&] { return released_; });
      // Cancellation is checked first, so a stopping service answers with an error even if the
      // release came in too.
      if (ctx.Cancelled()) return Fail(Error("Dienst wird beendet"));
      return json::Json(true);
    }
    // The method name is quoted with escaping; the wire test shows embedded quotes and backslashes
    // doubled up.
    return Fail(Error("unbekannte Methode " + Quote(method)));
  }

  // Blocks until at least n hold requests are inside the handler; the 10 s bound turns a hang into
  // a test failure.
  void WaitHolding(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return holding_ >= n; }));
  }
  // Setting the flag under mu_ ensures a waiter cannot check the predicate, miss the flag and then
  // sleep through the notification.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  std::string path() const { return dir_ / "run/control.sock"; }

  // A socket file as a crashed service leaves it: bound, nobody accepting.
  static void LeaveStaleSocket(const std::string& file) {
    // The socket is bound but never listened on, and then closed. The file stays on disk, yet
    // connecting to it is refused, just as after a crash.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, file.c_str(), sizeof a.sun_path - 1);
    const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
    // The assertion comes after close, so the descriptor is released even when bind failed.
    ASSERT_EQ(rc, 0) << file;
  }
  // Sends one request on a fresh connection, half-closes and returns every byte up to the server's
  // close, so exact wire text can be compared.
  std::string Raw(std::string_view request) {
    RawClient c(path());
    EXPECT_TRUE(c.connected());
    c.Send(request);
    c.CloseWrite();
    return c.ReadAll();
  }
  // Uses Call's decoding path with a 10 s deadline and passes on Call's error unchanged.
  Result<json::Json> Ping() {
    json::Json out;
    auto r = Call(Context().WithTimeout(10s), "ping", nullptr, &out);
    if (!r) return Fail(r.error());
    return out;
  }

  pw::testing::TempDir dir_;
  // Collects everything the service logs; tests search it as one string or expect it to be empty.
  std::shared_ptr<pw::testing::MemorySink> sink_ = std::make_shared<pw::testing::MemorySink>();
  // Debug level so no service message is filtered out before the tests search the sink.
  applog::Logger log_{applog::Level::Debug, {sink_}};
  // Its cancellation ends Serve and, through the Context passed to the handlers, the hold request.
  CancelSource stop_;
  // Kept in the fixture so the listener outlives the serving thread that uses it by reference.
  std::unique_ptr<Listener> listener_;
  std::jthread serving_;
  std::atomic<bool> served_{false};

  std::mutex mu_;
  std::condition_variable_any cv_;
  int holding_ = 0;        // guarded by mu_
  bool released_ = false;  // guarded by mu_
};

TEST_F(Channel, AnswersExactlyOnTheWire) {
  Start();
  // Covered here: keys in any letter case with no trailing newline, a method name needing escapes,
  // a null request read as an empty method, trailing data after the first value ignored, a cut-off
  // object, non-JSON, an array, a non-text method, no bytes at all and 5000 levels of nesting.
  // Every case must give an exact answer line.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"method\":\"ping\"}\n", "{\"result\":{\"version\":\"0.9.2\"}}\n"},
      {"{\"method\":\"echo\"}\n", "{\"result\":null}\n"},
      {"{\"Method\":\"echo\",\"PARAMS\":{\"b\":1,\"a\":[true,\"<&>\"]}}",
       "{\"result\":{\"b\":1,\"a\":[true,\"<&>\"]}}\n"},
      {"{\"method\":\"fail\"}\n", "{\"error\":\"nicht gefunden\"}\n"},
      {"{\"method\":\"gibt's \\\"nicht\\\"\"}\n",
       "{\"error\":\"unbekannte Methode \\\"gibt's \\\\\\\"nicht\\\\\\\"\\\"\"}\n"},
      {"null\n", "{\"error\":\"unbekannte Methode \\\"\\\"\"}\n"},
      // Only the first value counts.
      {"{\"method\":\"ping\"}{\"method\":\"fail\"} garbage", "{\"result\":{\"version\":\"0.9.2\"}}\n"},
      {"{\"method\":\"ping\"", "{\"error\":\"ungültige Anfrage\"}\n"},
      {"kein json\n", "{\"error\":\"ungültige Anfrage\"}\n"},
      {"[\"ping\"]\n", "{\"error\":\"ungültige Anfrage\"}\n"},
      {"{\"method\":[]}\n", "{\"error\":\"ungültige Anfrage\"}\n"},
      {"", "{\"error\":\"ungültige Anfrage\"}\n"},
      {std::string(5000, '[') + "\n", "{\"error\":\"ungültige Anfrage\"}\n"},
  };
  // The request is cut to 80 bytes in the failure message because one case is 5000 bytes long.
  for (const auto& [req, want] : cases) EXPECT_EQ(Raw(req), want) << req.substr(0, 80);
}

TEST_F(Channel, CallEncodesAndDecodesRecords) {
  Start();
  // Encoded as the params, echoed back and decoded into a second record, so every field checked
  // must survive the round trip.
  model::Listener in{2525, "127.0.0.1", true, true};
  model::Listener out{};
  ASSERT_TRUE(Call(Context().WithTimeout(10s), "echo", in, &out));
  EXPECT_EQ(out.Port, 2525);
  EXPECT_EQ(out.BindAddress, "127.0.0.1");
  EXPECT_TRUE(out.RequireTLS && out.Enabled);

  // Without destination a method that returns something is plain success;
  // with one, a result of the wrong shape is a decoding error.
  EXPECT_TRUE(Call(Context().WithTimeout(10s), "ping"));
  std::vector<model::Device> devices;
  // Echoing the number 5 into a list destination fails at decoding, on the client side, after a
  // successful call.
  auto bad = Call(Context().WithTimeout(10s), "echo", json::Json(5), &devices);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "ungültiger Wert (erwartet: Liste)");

  auto failed = Call(Context().WithTimeout(10s), "fail");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "nicht gefunden");
  // An error reported by a running service must not be classed as not running; only connection
  // failures are.
  EXPECT_FALSE(failed.error().Is(ErrNotRunning));
  auto unknown = Call(Context().WithTimeout(10s), "device.frobnicate");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unbekannte Methode \"device.frobnicate\"");
}

TEST_F(Channel, FailureInsideAMethodIsAnInternalErrorAndLogged) {
  Start();
  for (const char* m : {"throw", "throwInt"}) {
    auto r = Call(Context().WithTimeout(10s), m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "interner Fehler");
  }
  // The server still answers after both throws, so a failing method does not take the service
  // down.
  EXPECT_TRUE(Ping());
  auto log = sink_->all();
  EXPECT_NE(log.find("stufe=FEHLER meldung=\"IPC panic\" methode=throw panic=kaputt"), std::string::npos) << log;
  EXPECT_NE(log.find("meldung=\"IPC panic\" methode=throwInt panic=\"unbekannte Ausnahme\""), std::string::npos) << log;
}

TEST_F(Channel, MessagesAtTheSizeLimit) {
  Start();
  // 33 MiB: the service stops reading at 32 MiB and refuses; the client
  // reports that answer, not a broken pipe.
  auto tooBig = Call(Context().WithTimeout(60s), "echo", json::Json(std::string(33u << 20, 'a')));
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().Message(), "ungültige Anfrage");

  // A response over the limit is not read to its end.
  auto hugeAnswer = Call(Context().WithTimeout(60s), "big", json::Json(MaxMessage + 1));
  ASSERT_FALSE(hugeAnswer);
  EXPECT_EQ(hugeAnswer.error().Message(), "Antwort des Dienstes nicht lesbar: Nachricht länger als 33554432 Bytes");
  // The service survives a client that stopped reading in the middle of a large answer.
  EXPECT_TRUE(Ping());
}

TEST_F(Channel, SilentAndVanishingClientsDoNotHoldOthersUp) {
  ServeOptions opts;
  // A short request deadline, so the idle client is refused within the test's time.
  opts.Timeout = 500ms;
  Start(opts);

  RawClient silent(path());
  ASSERT_TRUE(silent.connected());
  {
    // Disappears after the first bytes of a large answer.
    RawClient vanishing(path());
    // Asks for a 16 MiB answer, takes the first 10 bytes and closes by leaving the block, while
    // the server is still writing.
    vanishing.Send("{\"method\":\"big\",\"params\":16777216}\n");
    EXPECT_EQ(vanishing.ReadAll(10), "{\"result\":");
  }
  // Answered while the silent client sits idle and after the vanished one, so neither blocks other
  // connections.
  EXPECT_TRUE(Ping());
  // The silent one is refused once the deadline has passed.
  auto t0 = std::chrono::steady_clock::now();
  // The refusal must come from the 500 ms deadline, well under the client's own 10 s receive
  // timeout.
  EXPECT_EQ(silent.ReadAll(), "{\"error\":\"ungültige Anfrage\"}\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 9s);
  EXPECT_TRUE(Ping());
  // Neither the timed-out client nor the vanished one may produce any log output.
  EXPECT_EQ(sink_->all(), "");
}

TEST_F(Channel, RequestsRunConcurrently) {
  Start();
  // The hold request runs on its own thread and keeps one handler busy until Release.
  auto held = std::async(std::launch::async, [] { return Call(Context().WithTimeout(20s), "hold"); });
  WaitHolding(1);
  // A second request is answered while the first is still held, so requests are not handled one
  // after another.
  EXPECT_TRUE(Ping());
  Release();
  auto r = held.get();
  EXPECT_TRUE(r) << r.error().Message();
}

TEST_F(Channel, StopEndsServeAndLetsRunningRequestsAnswer) {
  Start();
  RawClient silent(path());
  ASSERT_TRUE(silent.connected());
  // An idle connection and a held request are both open when the service is stopped.
  auto held = std::async(std::launch::async, [] { return Call(Context().WithTimeout(20s), "hold"); });
  WaitHolding(1);

  auto t0 = std::chrono::steady_clock::now();
  Stop();
  // Under 9 s, far below the hold's 20 s deadline, so stopping does not wait for handlers to run
  // out their time.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 9s);
  EXPECT_TRUE(served_);
  auto r = held.get();
  ASSERT_FALSE(r);
  // The held request still gets an answer, the error its handler chose after cancellation.
  EXPECT_EQ(r.error().Message(), "Dienst wird beendet");
  // The idle client is closed without any answer.
  EXPECT_EQ(silent.ReadAll(), "");

  // The socket file is gone with the service: clients fail at once.
  struct stat st {};
  // lstat failing means the socket file was removed when the service stopped.
  EXPECT_NE(::lstat(path().c_str(), &st), 0);
  auto gone = Ping();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrNotRunning));
}

TEST_F(Channel, UnreachableServiceIsErrNotRunningAtOnce) {
  // No socket at all, and a stale socket file nobody accepts on.
  const std::string stale = dir_ / "stale.sock";
  LeaveStaleSocket(stale);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir_ / "missing.sock", "connect " + (dir_ / "missing.sock") + ": no such file or directory"},
      {stale, "connect " + stale + ": connection refused"},
  };
  for (const auto& [sock, cause] : cases) {
    // Points Call at each case's path in turn.
    setenv("POSTWERFT_SOCKET", sock.c_str(), 1);
    auto t0 = std::chrono::steady_clock::now();
    auto r = Call(Context().WithTimeout(30s), "ping");
    // Far under the 30 s deadline: a missing or refused socket must fail at once rather than be
    // retried.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrNotRunning));
    EXPECT_EQ(r.error().Message(), "Der Postwerft-Dienst ist nicht erreichbar: " + cause);
  }
}

TEST_F(Channel, ListenSetsModesAndReplacesOnlyStaleSockets) {
  Start();
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "run").c_str(), &st), 0);
  // The run directory must be world-traversable but writable only by its owner.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::lstat(path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Read and write only for owner and group; access control for others rests on this mode and the
  // group.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 0u);
  }

  // A second service on the same path must not steal the live socket.
  auto second = Listen(path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "Steuerkanal " + path() + ": wird bereits von einem laufenden Dienst verwendet");
  EXPECT_TRUE(Ping());

  // A file that is not a socket is never removed.
  const std::string file = dir_ / "keep.txt";
  // A regular file in the socket's place must be refused and left with its content intact.
  std::ofstream(file) << "wichtig";
  auto onFile = Listen(file);
  ASSERT_FALSE(onFile);
  EXPECT_EQ(onFile.error().Message(), "Steuerkanal " + file + ": Datei ist vorhanden und kein Socket");
  std::ifstream in(file);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "wichtig");

  // After a crash the socket file stays behind; the next start replaces it.
  Stop();
  const std::string stale = dir_ / "run/stale.sock";
  LeaveStaleSocket(stale);
  auto again = Listen(stale);
  ASSERT_TRUE(again) << again.error().Message();
  ASSERT_EQ(::lstat(stale.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);

  // Longer than the 107 bytes a Unix socket path can hold in sun_path along with its NUL.
  auto tooLong = Listen(dir_ / std::string(120, 's'));
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(tooLong.error().Message().starts_with("Socket-Pfad ungültig oder zu lang (höchstens 107 Bytes)"));
}

// --- access by other users --------------------------------------------------------

std::string Shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  // Stderr is merged into the returned text so command errors show up in assertion messages.
  // status receives pclose's raw wait status, so 0 means a normal exit with code 0.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  if (status != nullptr) *status = rc;
  return out;
}

// A user and a group made for one test and removed afterwards.
class LocalAccounts {
 public:
  // The names carry the process id so parallel runs on one host do not clash. The member is added
  // to the group with -G; both accounts are system accounts without a home or a login shell. ok is
  // true only if all three commands exited with 0.
  LocalAccounts() {
    const std::string id = std::to_string(::getpid());
    group = "pwipcg" + id;
    member = "pwipcm" + id;
    stranger = "pwipcs" + id;
    int st = 0;
    Shell("groupadd " + group, &st);
    ok = st == 0;
    Shell("useradd -M -N -r -s /usr/sbin/nologin -G " + group + " " + member, &st);
    ok = ok && st == 0;
    Shell("useradd -M -N -r -s /usr/sbin/nologin " + stranger, &st);
    ok = ok && st == 0;
  }
  // Removal is attempted even if creation failed, and its failures are ignored.
  ~LocalAccounts() {
    Shell("userdel " + member);
    Shell("userdel " + stranger);
    Shell("groupdel " + group);
  }
  // Sends a ping as `user` (with that user's groups) and returns what came
  // back, or the client's error.
  static std::string PingAs(const std::string& user, const std::string& socket, const std::string& scriptPath) {
    // Writes a Python client. A failed connect prints "connect:" with the system error text and
    // exits 0, so the output can be compared. A failed send is ignored because the service may
    // close before reading. Everything received up to the close is printed.
    std::ofstream(scriptPath) << "import socket,sys\n"
                                 "s=socket.socket(socket.AF_UNIX)\n"
                                 "s.settimeout(10)\n"
                                 "try:\n"
                                 "  s.connect(sys.argv[1])\n"
                                 "except OSError as e:\n"
                                 "  print('connect:', e.strerror); sys.exit(0)\n"
                                 "try:\n"
                                 "  s.sendall(b'{\"method\":\"ping\"}\\n')\n"
                                 "except OSError:\n"
                                 "  pass\n"
                                 "d=b''\n"
                                 "while True:\n"
                                 "  b=s.recv(65536)\n"
                                 "  if not b: break\n"
                                 "  d+=b\n"
                                 "sys.stdout.write(d.decode())\n";
    ::chmod(scriptPath.c_str(), 0644);
    // setpriv switches uid to the user, group to nogroup, and loads the user's supplementary
    // groups, so group membership alone decides access.
    return Shell("setpriv --reuid=" + user + " --regid=nogroup --init-groups /usr/bin/python3 " + scriptPath + " " +
                 socket);
  }
  std::string group, member, stranger;
  bool ok = false;
};

TEST_F(Channel, OnlyRootServiceUserAndGroupMembersGetIn) {
  // Skipped without root, since accounts are created and the test switches to them.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: creates users and switches to them";
  LocalAccounts acc;
  ASSERT_TRUE(acc.ok) << "could not create the test accounts";
  // Everyone must be able to traverse to the socket so that only its mode and the peer check
  // decide.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ListenOptions lo;
  lo.Group = acc.group;
  Start({}, lo);
  struct stat st {};
  ASSERT_EQ(::lstat(path().c_str(), &st), 0);
  // The socket must belong to the configured group, compared numerically via getent.
  EXPECT_EQ(st.st_gid, static_cast<gid_t>(std::stoul(Shell("getent group " + acc.group + " | cut -d: -f3"))));

  // The group member gets in through the socket's group permissions.
  EXPECT_EQ(LocalAccounts::PingAs(acc.member, path(), dir_ / "ping.py"), "{\"result\":{\"version\":\"0.9.2\"}}\n");
  // The stranger is stopped by the file mode before any connection exists.
  EXPECT_EQ(LocalAccounts::PingAs(acc.stranger, path(), dir_ / "ping.py"), "connect: Permission denied\n");

  // Even with the socket opened up, the peer check refuses the stranger
  // before reading anything.
  ASSERT_EQ(::chmod(path().c_str(), 0666), 0);
  EXPECT_EQ(LocalAccounts::PingAs(acc.stranger, path(), dir_ / "ping.py"),
            "{\"error\":\"Zugriff verweigert: den Postwerft-Dienst dürfen nur root und Mitglieder der Gruppe „" +
                acc.group + "“ steuern\"}\n");
  // The refusal is logged as a warning with the stranger's numeric uid; TrimSpace drops the
  // newline from id's output.
  EXPECT_NE(sink_->all().find("stufe=WARNUNG meldung=\"IPC-Verbindung abgelehnt\" uid=" +
                              std::string(TrimSpace(Shell("id -u " + acc.stranger)))),
            std::string::npos)
      << sink_->all();
  // Root is still served after a refused peer.
  EXPECT_TRUE(Ping());
}

}  // namespace
}  // namespace pw::ipc
