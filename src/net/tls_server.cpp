#include "net/tls_server.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <poll.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace pw::net {

// --- certificate ---------------------------------------------------------------

struct ServerCertificate::Impl {
  std::vector<gnutls_pcert_st> chain;
  gnutls_privkey_t key = nullptr;
  bool rsa = false;  // the leaf's key can do RSA key exchange and RSA signatures

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    for (auto& c : chain) gnutls_pcert_deinit(&c);
    if (key != nullptr) gnutls_privkey_deinit(key);
  }
};

ServerCertificate::ServerCertificate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServerCertificate::~ServerCertificate() = default;

namespace {

gnutls_datum_t Datum(std::string_view s) {
  return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
                        static_cast<unsigned int>(s.size())};
}

Error GnuTLSError(std::string_view what, int rc) {
  return Error(std::string(what) + ": " + gnutls_strerror(rc));
}

}  // namespace

Result<std::shared_ptr<const ServerCertificate>> ServerCertificate::FromPEM(std::string_view chainPEM,
                                                                            std::string_view keyPEM) {
  auto impl = std::make_unique<Impl>();

  gnutls_x509_crt_t* crts = nullptr;
  unsigned int count = 0;
  gnutls_datum_t chainData = Datum(chainPEM);
  int rc = gnutls_x509_crt_list_import2(&crts, &count, &chainData, GNUTLS_X509_FMT_PEM, 0);
  if (rc < 0) return Fail(GnuTLSError("TLS-Zertifikat", rc));
  // The pcerts take their own copies; the parsed list is freed on every path.
  impl->chain.reserve(count);
  for (unsigned int i = 0; i < count; ++i) {
    gnutls_pcert_st pc{};
    if (rc >= 0) rc = gnutls_pcert_import_x509(&pc, crts[i], 0);
    if (rc >= 0) impl->chain.push_back(pc);
    gnutls_x509_crt_deinit(crts[i]);
  }
  gnutls_free(crts);
  if (rc < 0) return Fail(GnuTLSError("TLS-Zertifikat", rc));
  if (impl->chain.empty()) return Fail(Error("TLS-Zertifikat: keine Zertifikate"));

  if ((rc = gnutls_privkey_init(&impl->key)) < 0) return Fail(GnuTLSError("privater TLS-Schlüssel", rc));
  gnutls_datum_t keyData = Datum(keyPEM);
  rc = gnutls_privkey_import_x509_raw(impl->key, &keyData, GNUTLS_X509_FMT_PEM, nullptr, 0);
  if (rc < 0) return Fail(GnuTLSError("privater TLS-Schlüssel", rc));

  impl->rsa = gnutls_pubkey_get_pk_algorithm(impl->chain.front().pubkey, nullptr) == GNUTLS_PK_RSA;
  return std::shared_ptr<const ServerCertificate>(new ServerCertificate(std::move(impl)));
}

// --- profiles ------------------------------------------------------------------

namespace {

// Legacy: TLS 1.0 to 1.3. For TLS 1.0-1.2 the key exchanges ECDHE-RSA,
// ECDHE-ECDSA and RSA crossed with AES-CBC/SHA-1, AES-GCM, ChaCha20-Poly1305
// and 3DES-CBC/SHA-1 give exactly 0xC009 0xC00A 0xC013 0xC014 0xC02B 0xC02C
// 0xC02F 0xC030 0xCCA8 0xCCA9 0x002F 0x0035 0x009C 0x009D 0x000A 0xC012 —
// plus 0xC008 (ECDHE-ECDSA with 3DES), which only an ECDSA certificate can
// use; for such a certificate the variant without 3DES-CBC applies. TLS 1.3
// keeps its AES-GCM and ChaCha20 suites (GnuTLS offers no priority string
// that separates TLS 1.3 from 1.2 ciphers, so AES-CCM stays off for both).
// The server's order wins, so 3DES is only chosen when nothing else is shared.
constexpr std::string_view kLegacyRSA =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:+VERS-TLS1.1:+VERS-TLS1.0:"
    "-KX-ALL:+ECDHE-RSA:+ECDHE-ECDSA:+RSA:"
    "-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CBC:+AES-256-CBC:+3DES-CBC:"
    "-MAC-ALL:+AEAD:+SHA1:%SERVER_PRECEDENCE";
constexpr std::string_view kLegacyOther =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:+VERS-TLS1.1:+VERS-TLS1.0:"
    "-KX-ALL:+ECDHE-RSA:+ECDHE-ECDSA:+RSA:"
    "-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CBC:+AES-256-CBC:"
    "-MAC-ALL:+AEAD:+SHA1:%SERVER_PRECEDENCE";
// Modern: GnuTLS's defaults restricted to TLS 1.2 and 1.3.
constexpr std::string_view kModern = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";

std::string_view PriorityString(TLSProfile profile, bool rsaKey) {
  if (profile == TLSProfile::Modern) return kModern;
  return rsaKey ? kLegacyRSA : kLegacyOther;
}

}  // namespace

// --- the TLS layer ---------------------------------------------------------------

namespace {

struct CredentialsDeleter {
  void operator()(gnutls_certificate_credentials_st* c) const { gnutls_certificate_free_credentials(c); }
};
struct SessionDeleter {
  void operator()(gnutls_session_int* s) const { gnutls_deinit(s); }
};

class TLSLayer final : public StreamLayer {
 public:
  TLSLayer(Conn& conn, std::shared_ptr<const ServerCertificate> cert) : conn_(conn), cert_(std::move(cert)) {}

  Result<> Handshake(TLSProfile profile);

  Result<size_t> Read(char* buf, size_t n) override;
  Result<> Write(std::string_view data) override;
  void CloseNotify() override;
  [[nodiscard]] TLSInfo Info() const override { return info_; }

 private:
  static ssize_t Pull(gnutls_transport_ptr_t self, void* buf, size_t n);
  static ssize_t Push(gnutls_transport_ptr_t self, const void* buf, size_t n);
  static int PullTimeout(gnutls_transport_ptr_t self, unsigned int ms);
  static int Retrieve(gnutls_session_t session, const gnutls_datum_t* reqCA, int nreqs,
                      const gnutls_pk_algorithm_t* algos, int nalgos, gnutls_pcert_st** pcert, unsigned int* pcertLen,
                      gnutls_privkey_t* key);

  // Remembers a transport failure for the caller. A passed deadline
  // becomes EAGAIN, which GnuTLS treats as retryable: a read that timed out
  // leaves the session intact for the next one.
  void TransportFailed(const Error& err);
  // The error of a failed GnuTLS call: the transport's, where it caused it.
  Error Failure(std::string_view what, int rc) const;

  Conn& conn_;
  // Pinned for the whole session: GnuTLS keeps pointers into it.
  std::shared_ptr<const ServerCertificate> cert_;
  std::unique_ptr<gnutls_certificate_credentials_st, CredentialsDeleter> cred_;
  std::unique_ptr<gnutls_session_int, SessionDeleter> session_;  // declared after cred_: freed first
  std::optional<Error> transportErr_;
  bool established_ = false;
  bool closed_ = false;
  TLSInfo info_;
};

void TLSLayer::TransportFailed(const Error& err) {
  transportErr_ = err;
  gnutls_transport_set_errno(session_.get(), err.Is(ErrTimeout) ? EAGAIN : EIO);
}

Error TLSLayer::Failure(std::string_view what, int rc) const {
  if (transportErr_) return *transportErr_;
  return GnuTLSError(what, rc);
}

ssize_t TLSLayer::Pull(gnutls_transport_ptr_t self, void* buf, size_t n) {
  auto* l = static_cast<TLSLayer*>(self);
  auto got = l->conn_.RawRead(static_cast<char*>(buf), n);
  if (got) return static_cast<ssize_t>(*got);
  l->TransportFailed(got.error());
  return -1;
}

ssize_t TLSLayer::Push(gnutls_transport_ptr_t self, const void* buf, size_t n) {
  auto* l = static_cast<TLSLayer*>(self);
  auto put = l->conn_.RawWrite(static_cast<const char*>(buf), n);
  if (put) return static_cast<ssize_t>(*put);
  l->TransportFailed(put.error());
  return -1;
}

// GnuTLS asks whether data arrives within ms. Without a GnuTLS time-out
// (the default here) it asks with an indefinite wait: the pull that follows
// blocks within the connection's own deadline.
int TLSLayer::PullTimeout(gnutls_transport_ptr_t self, unsigned int ms) {
  auto* l = static_cast<TLSLayer*>(self);
  if (ms == GNUTLS_INDEFINITE_TIMEOUT) return 1;
  pollfd p{l->conn_.Fd(), POLLIN, 0};
  for (;;) {
    // Shutdown from another thread wakes the poll (POLLHUP); the next pull
    // then reports ErrClosed.
    int rc = ::poll(&p, 1, static_cast<int>(ms));
    if (rc >= 0) return rc;
    if (errno != EINTR) return -1;
  }
}

int TLSLayer::Retrieve(gnutls_session_t session, const gnutls_datum_t*, int, const gnutls_pk_algorithm_t*, int,
                       gnutls_pcert_st** pcert, unsigned int* pcertLen, gnutls_privkey_t* key) {
  auto* l = static_cast<TLSLayer*>(gnutls_session_get_ptr(session));
  const auto& impl = l->cert_->impl();
  // GnuTLS only reads these; they live as long as cert_, i.e. the session.
  *pcert = const_cast<gnutls_pcert_st*>(impl.chain.data());
  *pcertLen = static_cast<unsigned int>(impl.chain.size());
  *key = impl.key;
  return 0;
}

Result<> TLSLayer::Handshake(TLSProfile profile) {
  constexpr std::string_view kWhat = "TLS-Handshake fehlgeschlagen";
  gnutls_certificate_credentials_t cred = nullptr;
  int rc = gnutls_certificate_allocate_credentials(&cred);
  if (rc < 0) return Fail(GnuTLSError(kWhat, rc));
  cred_.reset(cred);
  gnutls_certificate_set_retrieve_function2(cred, &TLSLayer::Retrieve);
  // DHE suites of the library defaults need groups; RFC 7919's are fine.
  gnutls_certificate_set_known_dh_params(cred, GNUTLS_SEC_PARAM_MEDIUM);

  gnutls_session_t s = nullptr;
  if ((rc = gnutls_init(&s, GNUTLS_SERVER)) < 0) return Fail(GnuTLSError(kWhat, rc));
  session_.reset(s);
  std::string priority(PriorityString(profile, cert_->impl().rsa));
  if ((rc = gnutls_priority_set_direct(s, priority.c_str(), nullptr)) < 0) return Fail(GnuTLSError(kWhat, rc));
  if ((rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred)) < 0) return Fail(GnuTLSError(kWhat, rc));
  gnutls_session_set_ptr(s, this);
  gnutls_transport_set_ptr(s, this);
  gnutls_transport_set_pull_function(s, &TLSLayer::Pull);
  gnutls_transport_set_push_function(s, &TLSLayer::Push);
  gnutls_transport_set_pull_timeout_function(s, &TLSLayer::PullTimeout);
  // The connection's deadlines bound the handshake, not a GnuTLS timer.
  gnutls_handshake_set_timeout(s, GNUTLS_INDEFINITE_TIMEOUT);

  for (;;) {
    transportErr_.reset();
    rc = gnutls_handshake(s);
    if (rc == GNUTLS_E_SUCCESS) break;
    if (rc != GNUTLS_E_AGAIN && !transportErr_ && !gnutls_error_is_fatal(rc)) continue;  // e.g. a warning alert
    Error err = Failure(kWhat, rc);
    if (transportErr_) return Fail(Error::Wrap(kWhat, err));
    // Tell the client why (protocol version, no shared suite...) rather
    // than just dropping it; bounded by the write deadline.
    gnutls_alert_send_appropriate(s, rc);
    return Fail(err);
  }
  established_ = true;
  const char* version = gnutls_protocol_get_name(gnutls_protocol_get_version(s));
  const char* suite = gnutls_ciphersuite_get(s);
  info_.version = version != nullptr ? version : "";
  info_.cipher = suite != nullptr ? suite : "";
  return Ok();
}

Result<size_t> TLSLayer::Read(char* buf, size_t n) {
  if (closed_) return Fail(ErrClosed);
  for (;;) {
    transportErr_.reset();
    ssize_t rc = gnutls_record_recv(session_.get(), buf, n);
    if (rc >= 0) return static_cast<size_t>(rc);
    if (rc == GNUTLS_E_INTERRUPTED || rc == GNUTLS_E_WARNING_ALERT_RECEIVED) continue;
    if (rc == GNUTLS_E_REHANDSHAKE) {
      // A client-initiated TLS 1.2 renegotiation: declined, the session goes on.
      gnutls_alert_send(session_.get(), GNUTLS_AL_WARNING, GNUTLS_A_NO_RENEGOTIATION);
      continue;
    }
    return Fail(Failure("TLS", static_cast<int>(rc)));
  }
}

Result<> TLSLayer::Write(std::string_view data) {
  if (closed_) return Fail(ErrClosed);
  while (!data.empty()) {
    transportErr_.reset();
    ssize_t rc = gnutls_record_send(session_.get(), data.data(), data.size());
    if (rc > 0) {
      data.remove_prefix(static_cast<size_t>(rc));
      continue;
    }
    if (rc == GNUTLS_E_INTERRUPTED) continue;
    // A record half sent cannot be resumed by the caller: the stream is done.
    closed_ = true;
    return Fail(Failure("TLS", static_cast<int>(rc)));
  }
  return Ok();
}

void TLSLayer::CloseNotify() {
  if (!established_ || closed_) return;
  closed_ = true;
  // RFC 8446 section 6.1 / RFC 5246 section 7.2.1: our side is done; the
  // peer's close_notify is not waited for.
  gnutls_bye(session_.get(), GNUTLS_SHUT_WR);
}

}  // namespace

Result<> StartServerTLS(Conn& conn, const ServerTLSConfig& config) {
  std::shared_ptr<const ServerCertificate> cert = config.certificate ? config.certificate() : nullptr;
  if (!cert) return Fail(Error::Wrap("TLS-Handshake fehlgeschlagen", Error(ErrNoCertificate)));
  auto layer = std::make_unique<TLSLayer>(conn, std::move(cert));
  if (auto r = layer->Handshake(config.profile); !r) return r;
  conn.SetLayer(std::move(layer));
  return Ok();
}

}  // namespace pw::net
