// Test helpers for server TLS: certificates made with the openssl program
// at test time, a TLS server on 127.0.0.1 that records each connection's
// outcome, and an in-process GnuTLS client that can offer exactly the
// suites a test names.
#pragma once

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/conn.h"
#include "net/tls_server.h"
#include "platform/files.h"
#include "platform/process.h"

namespace pw::net::testing {

using namespace std::chrono_literals;

// Runs a command that must succeed (openssl, sh), bounded to a minute.
inline std::string RunTool(const std::vector<std::string>& argv) {
  auto r = platform::RunChecked(argv, Context().WithTimeout(60s));
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : std::string();
}

inline std::string ReadText(const std::string& path) {
  auto r = platform::ReadFile(path);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : std::string();
}

enum class KeyType { RSA, EC };

inline std::vector<std::string> NewKeyArgs(KeyType type) {
  if (type == KeyType::RSA) return {"-newkey", "rsa:2048"};
  return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"};
}

// A certificate for CN=cn (UTF-8) in dir/<name>.crt with its key in dir/<name>.key,
// self-signed or issued by the CA files given. extra: more `openssl req`
// options (e.g. {"-addext", "extendedKeyUsage=clientAuth"}).
struct TestCert {
  std::string certPath, keyPath;
  std::string certPEM, keyPEM;
};

inline TestCert MakeCert(const std::string& dir, const std::string& name, const std::string& cn, KeyType type,
                         const std::vector<std::string>& extra = {}, const TestCert* issuer = nullptr) {
  TestCert c{dir + "/" + name + ".crt", dir + "/" + name + ".key", "", ""};
  // cn starting with "/" is a whole subject ("/O=x/CN=y").
  std::string subject = cn.starts_with("/") ? cn : "/CN=" + cn;
  std::vector<std::string> argv = {"openssl", "req", "-x509", "-nodes", "-days", "30", "-utf8", "-subj", subject};
  for (auto& a : NewKeyArgs(type)) argv.push_back(a);
  argv.insert(argv.end(), {"-keyout", c.keyPath, "-out", c.certPath});
  if (issuer != nullptr) argv.insert(argv.end(), {"-CA", issuer->certPath, "-CAkey", issuer->keyPath});
  argv.insert(argv.end(), extra.begin(), extra.end());
  RunTool(argv);
  c.certPEM = ReadText(c.certPath);
  c.keyPEM = ReadText(c.keyPath);
  return c;
}

inline std::shared_ptr<const ServerCertificate> Load(const std::string& chainPEM, const std::string& keyPEM) {
  auto c = ServerCertificate::FromPEM(chainPEM, keyPEM);
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : nullptr;
}

// What the server saw of one connection.
struct ServerOutcome {
  Result<> handshake;
  std::optional<TLSInfo> info;
  std::string received;  // the first line the client sent under TLS
};

// Accepts connections on 127.0.0.1 until destroyed; on each runs the
// handshake with config(), reads one line, answers "pong" and closes.
class TLSTestServer {
 public:
  explicit TLSTestServer(std::function<ServerTLSConfig()> config) : config_(std::move(config)) {
    listener_ = std::move(*Listener::Listen("127.0.0.1", 0));
    thread_ = std::jthread([this] { Serve(); });
  }
  ~TLSTestServer() { listener_->Close(); }
  [[nodiscard]] int Port() const { return listener_->Port(); }

  // The next connection's outcome (waits up to 30 s).
  ServerOutcome Next() {
    std::unique_lock lock(mu_);
    bool got = cv_.wait_for(lock, 30s, [&] { return !outcomes_.empty(); });
    if (!got) return ServerOutcome{Fail(Error("kein Ergebnis")), std::nullopt, ""};
    ServerOutcome o = std::move(outcomes_.front());
    outcomes_.pop_front();
    return o;
  }

 private:
  void Serve() {
    for (;;) {
      auto conn = listener_->Accept();
      if (!conn) return;
      ServerOutcome o{Ok(), std::nullopt, ""};
      (*conn)->SetDeadline(std::chrono::steady_clock::now() + 20s);
      o.handshake = StartServerTLS(**conn, config_());
      if (o.handshake) {
        o.info = (*conn)->TLS();
        char c;
        while (o.received.find('\n') == std::string::npos) {
          auto n = (*conn)->Read(&c, 1);
          if (!n || *n == 0) break;
          o.received += c;
        }
        (void)(*conn)->Write("pong\n");
      }
      (*conn)->Close();
      std::lock_guard lock(mu_);
      outcomes_.push_back(std::move(o));
      cv_.notify_all();
    }
  }

  std::function<ServerTLSConfig()> config_;
  std::unique_ptr<Listener> listener_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ServerOutcome> outcomes_;  // guarded by mu_
  std::jthread thread_;
};

// A blocking TCP socket to 127.0.0.1:port whose reads and writes give up
// after 10 s.
inline platform::UniqueFd DialBlocking(int port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval tv{10, 0};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// An in-process GnuTLS client session on a blocking socket.
class GnuTLSClient {
 public:
  explicit GnuTLSClient(int port, const std::string& priority = "NORMAL")
      : GnuTLSClient(DialBlocking(port), priority) {}
  explicit GnuTLSClient(platform::UniqueFd fd, const std::string& priority = "NORMAL") : fd_(std::move(fd)) {
    gnutls_certificate_allocate_credentials(&cred_);
    gnutls_init(&session_, GNUTLS_CLIENT);
    const char* errPos = nullptr;
    int rc = gnutls_priority_set_direct(session_, priority.c_str(), &errPos);
    EXPECT_EQ(rc, 0) << priority << " at " << (errPos ? errPos : "");
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_);
    gnutls_transport_set_int(session_, fd_.Get());
  }
  ~GnuTLSClient() {
    gnutls_deinit(session_);
    gnutls_certificate_free_credentials(cred_);
  }
  GnuTLSClient(const GnuTLSClient&) = delete;
  GnuTLSClient& operator=(const GnuTLSClient&) = delete;

  // 0 or the GnuTLS error code.
  int Handshake() {
    int rc;
    do {
      rc = gnutls_handshake(session_);
    } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    return rc;
  }

  // The distinguished names of the certificates the server sent, in order.
  std::vector<std::string> PeerChain() {
    std::vector<std::string> out;
    unsigned int n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session_, &n);
    for (unsigned int i = 0; i < n; ++i) {
      gnutls_x509_crt_t crt;
      gnutls_x509_crt_init(&crt);
      gnutls_datum_t dn{};
      if (gnutls_x509_crt_import(crt, &certs[i], GNUTLS_X509_FMT_DER) == 0 &&
          gnutls_x509_crt_get_dn3(crt, &dn, 0) == 0) {
        out.emplace_back(reinterpret_cast<char*>(dn.data), dn.size);
        gnutls_free(dn.data);
      }
      gnutls_x509_crt_deinit(crt);
    }
    return out;
  }

  bool Send(std::string_view s) {
    return gnutls_record_send(session_, s.data(), s.size()) == static_cast<ssize_t>(s.size());
  }

  // The next record's bytes, "" at close_notify, or "<error text>" prefixed
  // with "!".
  std::string Receive() {
    char buf[4096];
    ssize_t n;
    do {
      n = gnutls_record_recv(session_, buf, sizeof buf);
    } while (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED);
    if (n < 0) return std::string("!") + gnutls_strerror(static_cast<int>(n));
    return std::string(buf, static_cast<size_t>(n));
  }

  gnutls_session_t session() { return session_; }

 private:
  platform::UniqueFd fd_;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_session_t session_ = nullptr;
};

// Runs a command line through sh with a bounded time; its exit code and output.
inline platform::CommandResult Shell(const std::string& line) {
  auto r = platform::RunCommand({"sh", "-c", line}, Context().WithTimeout(30s));
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : platform::CommandResult{-1, ""};
}

}  // namespace pw::net::testing
