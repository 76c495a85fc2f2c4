/*
 * Tests the HTTP layer the Graph client uses: which endpoint URLs CheckEndpoint accepts, how
 * environment variables override the default service and sign-in addresses, the small URL helpers,
 * and how HTTPClient::Do behaves against the fake service. The fake-service cases are capped
 * bodies, cancellation, an untrusted or missing CA file and an HTTPS proxy. The fixture tests
 * begin with GraphTest::Start, which starts the fake and points POSTWERFT_CA_FILE at its CA, so
 * each HTTPClient::New made after that trusts the fake. ConnectProxy is a small CONNECT tunnel on
 * loopback that runs on its own thread and records the first request line it receives.
 */
#include "graph/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "graph_fixture.h"

namespace pw::graph {
namespace {

TEST(Endpoints, OnlyHTTPSOrLoopbackHTTP) {
  struct Case {
    std::string url;
    bool ok;
  };
  const Case cases[] = {
      {"https://graph.microsoft.com/v1.0", true},
      {"https://[2001:db8::1]:8443/x", true},
      {"http://127.0.0.1:8080/v1.0", true},
      {"http://[::1]:80", true},
      {"http://localhost/login", true},
      {"HTTP://LOCALHOST:1", true},
      {"http://graph.microsoft.com/v1.0", false},
      {"http://127.0.0.2/", false},
      {"http://localhost.example.com/", false},
      {"http://127.0.0.1@evil.example/", false},
      {"http://127.0.0.1:80@evil.example:80/", false},
      {"ftp://127.0.0.1/", false},
      {"graph.microsoft.com", false},
      {"https://", false},
  };
  // The result converts to true on success, and the URL is printed on a mismatch so the failing
  // case can be identified.
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(CheckEndpoint(c.url)), c.ok) << c.url;
}

TEST(Endpoints, EnvironmentOverridesTheDefaults) {
  {
    // With both variables empty, the built-in defaults are returned.
    ScopedEnv g("POSTWERFT_GRAPH_URL", "");
    ScopedEnv l("POSTWERFT_LOGIN_URL", "");
    EXPECT_EQ(*GraphBaseURL(), "https://graph.microsoft.com/v1.0");
    EXPECT_EQ(*LoginAuthority(), "https://login.microsoftonline.com");
  }
  {
    // A trailing slash is dropped from both overrides. A loopback HTTP address passes the same
    // check as in OnlyHTTPSOrLoopbackHTTP.
    ScopedEnv g("POSTWERFT_GRAPH_URL", "http://127.0.0.1:9/v1.0/");
    ScopedEnv l("POSTWERFT_LOGIN_URL", "https://login.example/");
    EXPECT_EQ(*GraphBaseURL(), "http://127.0.0.1:9/v1.0");
    EXPECT_EQ(*LoginAuthority(), "https://login.example");
  }
  {
    // An HTTP override to a host that is not loopback is an error, not a fallback to the default,
    // and the message names both the variable and the address.
    ScopedEnv g("POSTWERFT_GRAPH_URL", "http://graph.example/v1.0");
    auto r = GraphBaseURL();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "POSTWERFT_GRAPH_URL: Adresse \"http://graph.example/v1.0\" muss HTTPS verwenden (HTTP nur zu "
              "127.0.0.1, ::1 oder localhost)");
  }
}

TEST(Endpoints, URLPieces) {
  // PathEscape keeps letters, digits, '.', '-', '_', '~', '@', '+' and '='. It percent-encodes
  // '/', '?', '#', '%', space and each UTF-8 byte of a non-ASCII letter, so 'ä' becomes %C3%A4.
  EXPECT_EQ(PathEscape("a.b-c_d~e@x.de"), "a.b-c_d~e@x.de");
  EXPECT_EQ(PathEscape("AAMk/x+y=?#% ä"), "AAMk%2Fx+y=%3F%23%25%20%C3%A4");
  EXPECT_EQ(HostOf("https://login.microsoftonline.com/tenant"), "login.microsoftonline.com");
  // HostOf drops the brackets of an IPv6 literal and the port.
  EXPECT_EQ(HostOf("http://[::1]:8080/x"), "::1");
  // RedactURL drops both the query and the fragment and keeps the path.
  EXPECT_EQ(RedactURL("https://h/upload/s?authtoken=geheim#f"), "https://h/upload/s");
}

// A forward proxy that takes CONNECT requests (as HTTPS_PROXY users send)
// and remembers the first request line.
class ConnectProxy {
 public:
  // Binds port 0 on loopback so the kernel picks a free port, then reads the chosen port back with
  // getsockname. The accept thread starts only after port_ is set, so port() is valid once
  // construction returns.
  ConnectProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  }
  // Run and the relay loop in Serve check the stop token after each 100 ms poll. The listening
  // socket is closed only after the join, so Run never polls a closed descriptor.
  ~ConnectProxy() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Stays empty until the first connection's head has been read; later connections do not
  // overwrite it.
  std::string firstLine() {
    std::lock_guard lock(mu_);
    return first_;
  }

 private:
  // Polls with a 100 ms timeout instead of blocking in accept, so a stop request is noticed.
  // Connections are served one after another on this thread.
  void Run(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) Serve(c, st);
    }
  }
  // Reads until the blank line that ends the request head. It gives up after 5 seconds without
  // data or at end of stream.
  void Serve(int c, std::stop_token st) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      // Only the first line of the first request is kept. If the head has no CRLF, find returns
      // npos and substr takes the whole head.
      if (first_.empty()) first_ = head.substr(0, head.find("\r\n"));
    }
    int port = 0;
    // sscanf must match the literal prefix and read a port. Any other method or host fails the
    // match, and the connection is closed.
    if (std::sscanf(head.c_str(), "CONNECT 127.0.0.1:%d", &port) != 1) {
      ::close(c);
      return;
    }
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      // sizeof counts the terminating NUL, hence the minus one in the write.
      const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
      (void)!::write(c, ok, sizeof ok - 1);
      // Relays in both directions until one side closes, a write falls short, a stop is requested,
      // or 100 idle polls in a row (about 10 seconds) pass.
      for (int idle = 0; idle < 100 && !st.stop_requested();) {
        pollfd p[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
        int r = ::poll(p, 2, 100);
        if (r == 0) {
          ++idle;
          continue;
        }
        idle = 0;
        // Takes the client side when it is readable or hung up, otherwise the upstream side, so
        // one direction is served per poll round. A hang-up makes read return 0, which ends the
        // relay.
        int from = (p[0].revents & (POLLIN | POLLHUP)) ? c : up;
        int to = from == c ? up : c;
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n <= 0 || ::write(to, buf, static_cast<size_t>(n)) != n) break;
      }
    }
    ::close(up);
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string first_;
  std::jthread thread_;
};

class HTTPTest : public GraphTest {};

// The fake answers with 5 << 20 = 5242880 bytes, but Do is given a limit of 4194304. The call
// still succeeds and returns exactly the limit, so an oversized body is cut short rather than
// treated as an error.
TEST_F(HTTPTest, ResponseBodiesAreCapped) {
  Start();
  fakes::GraphFault f;
  f.op = "root";
  f.action = "body";
  f.status = 200;
  f.body = std::string(5 << 20, 'x');
  fake_->AddFault(f);
  auto http = HTTPClient::New(30s);
  auto r = (*http)->Do(Context(), HTTPRequest{"GET", fake_->baseURL() + "/", {}, std::nullopt}, 4194304);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Body.size(), 4194304u);
}

// The fake never answers, and the context is cancelled after 200 ms. Do must then fail with a
// TransportError that is ErrCanceled, well within the 20 s bound and long before the client's 60 s
// timeout.
TEST_F(HTTPTest, CancellationAbortsAStalledTransfer) {
  Start();
  fakes::GraphFault f;
  f.op = "root";
  f.action = "stall";
  fake_->AddFault(f);
  auto http = HTTPClient::New(60s);
  CancelSource cancel;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel.Cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto r = (*http)->Do(cancel.ctx(), HTTPRequest{"GET", fake_->baseURL() + "/", {}, std::nullopt}, 1024);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().As<TransportError>(), nullptr);
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

// Releases the fixture's CA setting and sets the variable empty, so the new client does not trust
// the fake's CA and the handshake fails with a certificate error.
TEST_F(HTTPTest, UntrustedServerIsATransportFailure) {
  Start();
  caEnv_.reset();  // POSTWERFT_CA_FILE no longer set
  ScopedEnv none("POSTWERFT_CA_FILE", "");
  auto http = HTTPClient::New(30s);
  auto r = (*http)->Do(Context(), HTTPRequest{"GET", fake_->baseURL() + "/", {}, std::nullopt}, 1024);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("Serverzertifikat nicht vertrauenswürdig"), std::string::npos)
      << r.error().Message();
}

// A CA path that does not exist makes HTTPClient::New itself fail, before any request is sent;
// this test does not need the fake.
TEST_F(HTTPTest, MissingCAFileFailsTheClient) {
  ScopedEnv ca("POSTWERFT_CA_FILE", dir_ / "fehlt.pem");
  auto http = HTTPClient::New(30s);
  ASSERT_FALSE(http);
  EXPECT_NE(http.error().Message().find("(POSTWERFT_CA_FILE) nicht ladbar"), std::string::npos);
}

// Both spellings of the proxy variable are set and both no-proxy lists are emptied, so the request
// to the loopback fake goes through the proxy whichever spelling the client reads.
TEST_F(HTTPTest, HonoursHTTPSProxy) {
  Start();
  ConnectProxy proxy;
  ScopedEnv p1("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
  ScopedEnv p2("https_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  ScopedEnv n1("NO_PROXY", "");
  ScopedEnv n2("no_proxy", "");
  auto http = HTTPClient::New(30s);
  auto r = (*http)->Do(Context(), HTTPRequest{"GET", fake_->baseURL() + "/", {}, std::nullopt}, 1024);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Status, 200);
  // rfind with a start of 0 checks that the recorded line begins with a CONNECT to the fake's
  // port.
  EXPECT_EQ(proxy.firstLine().rfind("CONNECT 127.0.0.1:" + std::to_string(fake_->port()), 0), 0u) << proxy.firstLine();
}

}  // namespace
}  // namespace pw::graph
