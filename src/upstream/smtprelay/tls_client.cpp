/*
 * Implements the relay's TLS client on OpenSSL. New builds one shared SSL_CTX; each Handshake then
 * makes a Layer that runs an SSL object over the connection's raw reads and writes through a
 * custom BIO. The Layer is set on the connection only after a successful SSL_connect, so later
 * reads and writes go through TLS. IoState is shared between the BIO callbacks and the Layer,
 * which lets Failure report the connection's own error or end of stream instead of OpenSSL's error
 * queue.
 */
#include "upstream/smtprelay/tls_client.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <optional>

namespace pw::upstream::smtprelay {

namespace {

// What the BIO saw on the connection, so a failed TLS call can report the
// connection's own error (time-out, reset) instead of OpenSSL's summary.
struct IoState {
  net::Conn* conn = nullptr;
  // Set by a failed raw read or write; Failure takes it and resets it, so it describes one failure
  // only.
  std::optional<Error> err;
  bool eof = false;
};

// Returns 1 with *got set when data arrived, else 0 for both error and end of stream; IoState
// tells the two apart. Clearing the retry flags makes OpenSSL treat a 0 as final rather than as
// would-block.
int BioRead(BIO* b, char* out, size_t n, size_t* got) {
  auto* io = static_cast<IoState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  auto r = io->conn->RawRead(out, n);
  if (!r) {
    io->err = r.error();
    return 0;
  }
  if (*r == 0) {
    io->eof = true;
    return 0;
  }
  *got = *r;
  return 1;
}

int BioWrite(BIO* b, const char* in, size_t n, size_t* put) {
  auto* io = static_cast<IoState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  auto r = io->conn->RawWrite(in, n);
  if (!r) {
    io->err = r.error();
    return 0;
  }
  *put = *r;
  return 1;
}

// Only flush and the EOF query are answered; every other control returns 0, meaning unsupported.
long BioCtrl(BIO* b, int cmd, long /*num*/, void* /*ptr*/) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return static_cast<IoState*>(BIO_get_data(b))->eof ? 1 : 0;
    default:
      return 0;
  }
}

const BIO_METHOD* ConnMethod() {
  // A function-local static, so the method is made once, on first use, even with concurrent
  // callers, and kept for the process.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pw-conn");
    BIO_meth_set_read_ex(m, BioRead);
    BIO_meth_set_write_ex(m, BioWrite);
    BIO_meth_set_ctrl(m, BioCtrl);
    return m;
  }();
  return method;
}

// The reason of the oldest queued OpenSSL error ("wrong version number").
std::string OpenSSLReason() {
  // Takes the oldest code, then clears the rest so stale entries cannot leak into the next call's
  // report.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unbekannter Fehler";
  if (const char* r = ERR_reason_error_string(code)) return r;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

bool IsAddress(const std::string& host) {
  // 16 bytes is enough for an IPv6 address; the parsed value itself is not used.
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

class Layer final : public net::StreamLayer {
 public:
  Layer() = default;
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;
  ~Layer() override {
    if (ssl_ != nullptr) SSL_free(ssl_);  // frees the BIO too
  }

  pw::Result<> Init(SSL_CTX* ctx, net::Conn& conn) {
    io_.conn = &conn;
    ssl_ = SSL_new(ctx);
    if (ssl_ == nullptr) return Fail("TLS: " + OpenSSLReason());
    BIO* bio = BIO_new(ConnMethod());
    if (bio == nullptr) return Fail("TLS: " + OpenSSLReason());
    BIO_set_data(bio, &io_);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);
    return Ok();
  }

  SSL* ssl() { return ssl_; }

  // The error of a failed SSL call with return value rc.
  Error Failure(int rc, std::string_view what) {
    // Precedence: the connection's own error first, then a peer close seen as a syscall error with
    // EOF, then OpenSSL's reason.
    int kind = SSL_get_error(ssl_, rc);
    if (io_.err) {
      Error e = Error::Wrap(what, *io_.err);
      io_.err.reset();
      ERR_clear_error();
      return e;
    }
    if (kind == SSL_ERROR_SYSCALL && io_.eof) {
      ERR_clear_error();
      return Error(std::string(what) + ": Verbindung von der Gegenseite beendet");
    }
    return Error(std::string(what) + ": " + OpenSSLReason());
  }

  pw::Result<size_t> Read(char* buf, size_t n) override {
    ERR_clear_error();
    size_t got = 0;
    int rc = SSL_read_ex(ssl_, buf, n, &got);
    if (rc == 1) return got;
    int kind = SSL_get_error(ssl_, rc);
    // Both a close_notify and a raw EOF without a connection error read as end of stream (0
    // bytes).
    if (kind == SSL_ERROR_ZERO_RETURN || (kind == SSL_ERROR_SYSCALL && io_.eof && !io_.err)) {
      ERR_clear_error();
      return size_t{0};
    }
    return Fail(Failure(rc, "TLS lesen"));
  }

  pw::Result<> Write(std::string_view data) override {
    // Loops until every byte is taken, in case one call accepts only part.
    while (!data.empty()) {
      ERR_clear_error();
      size_t put = 0;
      int rc = SSL_write_ex(ssl_, data.data(), data.size(), &put);
      if (rc != 1) return Fail(Failure(rc, "TLS schreiben"));
      data.remove_prefix(put);
    }
    return Ok();
  }

  void CloseNotify() override {
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }

  [[nodiscard]] net::TLSInfo Info() const override {
    std::string version = SSL_get_version(ssl_);  // "TLSv1.3" → "TLS1.3"
    if (version.starts_with("TLSv")) version.erase(3, 1);
    return {version, SSL_get_cipher_name(ssl_)};
  }

 private:
  SSL* ssl_ = nullptr;
  IoState io_;
};

}  // namespace

pw::Result<std::shared_ptr<const TLSClient>> TLSClient::New() {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return Fail("TLS: " + OpenSSLReason());
  // From here the shared_ptr owns ctx, so the early return below still frees it.
  std::shared_ptr<const TLSClient> client(new TLSClient(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // SMTP frames its own end (the final reply), so a peer that just closes
  // truncates nothing we rely on.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_clear_error();  // no system store: only the extra file
  if (const char* file = std::getenv("POSTWERFT_CA_FILE"); file != nullptr && *file != '\0') {
    if (SSL_CTX_load_verify_locations(ctx, file, nullptr) != 1)
      return Fail("CA-Datei " + std::string(file) + " (POSTWERFT_CA_FILE) nicht ladbar: " + OpenSSLReason());
  }
  return client;
}

TLSClient::~TLSClient() {
  SSL_CTX_free(ctx_);
}

pw::Result<> TLSClient::Handshake(net::Conn& conn, const std::string& host, bool verify) const {
  auto layer = std::make_unique<Layer>();
  if (auto r = layer->Init(ctx_, conn); !r) return r;
  SSL* ssl = layer->ssl();
  SSL_set_verify(ssl, verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  // A literal address gets no SNI and is checked as an IP when verifying; a name always gets SNI
  // and a host-name check only when verifying.
  if (IsAddress(host)) {
    if (verify && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1)
      return Fail("TLS: " + OpenSSLReason());
  } else if (!host.empty()) {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    if (verify && SSL_set1_host(ssl, host.c_str()) != 1) return Fail("TLS: " + OpenSSLReason());
  }
  ERR_clear_error();
  int rc = SSL_connect(ssl);
  if (rc != 1) {
    // A certificate failure gets its own text and a CertificateError detail, which tlsErr turns
    // into a permanent error with a hint.
    long v = SSL_get_verify_result(ssl);
    if (verify && v != X509_V_OK) {
      ERR_clear_error();
      return Fail(Error(std::string("Zertifikatsprüfung fehlgeschlagen: ") + X509_verify_cert_error_string(v))
                      .WithDetail(std::make_shared<CertificateError>()));
    }
    return Fail(layer->Failure(rc, "TLS-Handshake"));
  }
  // On any earlier return the unique_ptr frees the Layer, and with it the SSL and BIO; the
  // connection stays plain.
  conn.SetLayer(std::move(layer));
  return Ok();
}

}  // namespace pw::upstream::smtprelay
