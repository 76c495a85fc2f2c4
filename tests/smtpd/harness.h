// Test bench for the SMTP engine: a session that records what the engine
// hands it, an engine serving 127.0.0.1 on a free port, a plain C++
// client speaking the protocol, and runners for the real clients
// (Python smtplib, swaks).
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "net/conn.h"
#include "platform/process.h"
#include "smtp/io.h"
#include "smtp/reply.h"
#include "smtpd/engine.h"

namespace pw::smtpd::testing {

using namespace std::chrono_literals;
using smtp::Reply;

// What the sessions saw, in order, shared with the test thread.
class Journal {
 public:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Whether an event starting with `prefix` arrives within 10 s.
  bool WaitFor(const std::string& prefix) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] {
      for (const auto& e : events_)
        if (HasPrefix(e, prefix)) return true;
      return false;
    });
  }
  bool Has(const std::string& prefix) const {
    for (const auto& e : Events())
      if (HasPrefix(e, prefix)) return true;
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// Logs in "dev" with "geheim". MAIL from refuse@… gets a session refusal,
// from broken@… an error without reply; RCPT nobody@… is refused. DATA
// records the message ("data <text>"); a message with a line
// "X-Stop: early" is refused after its first read.
class TestSession final : public Session {
 public:
  TestSession(Journal& j, Conn& c) : j_(j), c_(c) {}

  std::vector<std::string> AuthMechanisms() override { return {"PLAIN", "LOGIN"}; }

  Result<std::unique_ptr<SASLServer>> Auth(std::string_view mech) override {
    j_.Add("auth " + std::string(mech));
    auto check = [this](std::string_view user, std::string_view pass) -> Result<> {
      if (user == "dev" && pass == "geheim") {
        j_.Add("login " + std::string(user));
        return Ok();
      }
      return Fail(ErrAuthFailed());
    };
    if (mech == "LOGIN") return NewLoginServer(check);
    return NewPlainServer([check](std::string_view id, std::string_view user, std::string_view pass) -> Result<> {
      if (!id.empty() && id != user) return Fail(ErrAuthFailed());
      return check(user, pass);
    });
  }

  Result<> Mail(std::string_view from, const MailOptions& o) override {
    j_.Add("mail <" + std::string(from) + "> size=" + std::to_string(o.Size) + " body=" + o.Body +
           " helo=" + c_.Hostname() + " tls=" + (c_.IsTLS() ? "ja" : "nein"));
    if (HasPrefix(from, "refuse@")) return Fail(smtp::ReplyError(550, {5, 7, 1}, "Absender nicht erlaubt"));
    if (HasPrefix(from, "broken@")) return Fail(Error("Datenbank weg"));
    return Ok();
  }

  Result<> Rcpt(std::string_view to) override {
    j_.Add("rcpt <" + std::string(to) + ">");
    if (to == "nobody@example.org") return Fail(smtp::ReplyError(550, {5, 1, 1}, "Unbekannter Empfänger"));
    return Ok();
  }

  Result<> Data(Reader& r) override {
    std::string msg;
    char buf[4096];
    for (;;) {
      auto n = r.Read(buf, sizeof buf);
      if (!n) {
        j_.Add("data-fehler " + n.error().Message());
        return Fail(smtp::ReplyError(451, {4, 3, 0}, "Fehler beim Empfang"));
      }
      if (*n == 0) break;
      msg.append(buf, *n);
      if (msg.find("X-Stop: early\r\n") != std::string::npos) {
        j_.Add("data-abgelehnt");
        return Fail(smtp::ReplyError(554, {5, 6, 0}, "Nachricht nicht lesbar"));
      }
    }
    j_.Add("data " + msg);
    return Ok();
  }

  void Reset() override { j_.Add("reset"); }
  void Logout() override { j_.Add("logout"); }

 private:
  Journal& j_;
  Conn& c_;
};

inline Config TestConfig(Journal& j) {
  Config c;
  c.Domain = "mx.test";
  c.MaxMessageBytes = 10000;
  c.ReadTimeout = 10s;
  c.WriteTimeout = 10s;
  c.AllowInsecureAuth = true;
  c.ErrorLog = [&j](std::string_view text) { j.Add("log " + std::string(text)); };
  c.NewSession = [&j](Conn& conn) -> Result<std::unique_ptr<Session>> {
    j.Add("session " + conn.RemoteIP());
    return std::make_unique<TestSession>(j, conn);
  };
  return c;
}

// An engine serving 127.0.0.1 on a free port from its own thread.
class TestServer {
 public:
  explicit TestServer(Journal& j, const std::function<void(Config&)>& adjust = {}) {
    Config c = TestConfig(j);
    if (adjust) adjust(c);
    engine_ = std::make_unique<Engine>(std::move(c));
    listener_ = std::move(*net::Listener::Listen("127.0.0.1", 0));
    acceptor_ = std::make_unique<ListenerAcceptor>(*listener_);
    serving_ = std::jthread([this] { served_ = engine_->Serve(*acceptor_); });
  }
  ~TestServer() {
    engine_->Close();
    serving_ = {};
  }
  [[nodiscard]] int Port() const { return listener_->Port(); }
  Engine& engine() { return *engine_; }
  // Serve's outcome, once it returned.
  Result<> Served() {
    serving_.join();
    return served_;
  }

 private:
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<net::Listener> listener_;
  std::unique_ptr<ListenerAcceptor> acceptor_;
  Result<> served_ = Ok();
  std::jthread serving_;
};

// A protocol client on a plain connection; every wait is bounded by 10 s.
class Client {
 public:
  explicit Client(int port, const std::string& host = "127.0.0.1") {
    auto c = net::Conn::Dial(Context().WithTimeout(10s), host, port);
    EXPECT_TRUE(c) << c.error().Message();
    conn_ = std::move(*c);
    reader_ = std::make_unique<smtp::ConnReader>(*conn_, 10s);
    lines_ = std::make_unique<smtp::LineReader>(*reader_, 1 << 20);
  }
  Reply Read() {
    auto r = smtp::ReadReply(*lines_);
    if (!r) return Reply{0, {}, "Fehler: " + r.error().Message()};
    return *r;
  }
  void Send(std::string_view s) { EXPECT_TRUE(conn_->Write(s)); }
  Reply Cmd(std::string_view line) {
    Send(std::string(line) + "\r\n");
    return Read();
  }
  // Whether the server closed the connection (after anything still unread).
  bool ClosedByServer() {
    for (;;) {
      auto l = lines_->ReadLine();
      if (!l) return l.error().Is(smtp::ErrEOF) || l.error().Is(net::ErrClosed) || IsErrno(l.error(), ECONNRESET);
    }
  }
  net::Conn& conn() { return *conn_; }
  void Close() { conn_->Close(); }

 private:
  std::unique_ptr<net::Conn> conn_;
  std::unique_ptr<smtp::ConnReader> reader_;
  std::unique_ptr<smtp::LineReader> lines_;
};

// Runs a Python program with Debian's interpreter; argv after the script.
inline platform::CommandResult Python(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = platform::RunCommand(argv, Context().WithTimeout(60s));
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : platform::CommandResult{-1, ""};
}

inline void PrintTo(const Reply& r, std::ostream* os) {
  *os << Quote(r.Format());
}

}  // namespace pw::smtpd::testing

namespace pw::smtp {
inline void PrintTo(const Reply& r, std::ostream* os) {
  *os << Quote(r.Format());
}
}  // namespace pw::smtp
