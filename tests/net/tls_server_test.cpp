/*
 * Tests server-side TLS against gnutls-cli and openssl s_client runs and an in-process GnuTLS
 * client: which versions and suites each profile accepts, that the certificate is fetched anew for
 * each handshake, how bad certificate input and stalled, plaintext or cut-off handshakes fail, and
 * that a read timeout keeps the session. Most tests use TLSTestServer, which records one outcome
 * per connection for Next to collect in order; the handshake-failure tests instead call
 * StartServerTLS directly on a single accepted Conn.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "base/text.h"
#include "net/tls_server.h"
#include "net/tls_test_util.h"
#include "support/tempdir.h"

namespace pw::net {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// One RSA and one ECDSA certificate per test program, and a CA-issued one
// for chains.
struct Certs {
  pw::testing::TempDir dir;
  TestCert rsa, ec, ca, issued;
  Certs() {
    // Each certificate comes from an openssl run; issued is signed by ca, so it must be made after
    // ca.
    rsa = MakeCert(dir.path(), "rsa", "eins", KeyType::RSA);
    ec = MakeCert(dir.path(), "ec", "ec", KeyType::EC);
    ca = MakeCert(dir.path(), "ca", "Test CA", KeyType::EC);
    issued = MakeCert(dir.path(), "zwei", "zwei", KeyType::EC, {}, &ca);
  }
};

const Certs& TheCerts() {
  // A function-local static runs the openssl commands once, on first use, and shares the results
  // among all tests.
  static const Certs certs;
  return certs;
}

ServerTLSConfig Fixed(TLSProfile profile, std::shared_ptr<const ServerCertificate> cert) {
  // The provider returns the same certificate for every handshake.
  return ServerTLSConfig{profile, [cert] { return cert; }};
}

// --- real clients against both profiles -------------------------------------------

struct ClientCase {
  std::string name;
  TLSProfile profile;
  std::string command;  // "PORT" is replaced
  bool ok;
  std::string version;
  std::string suitePart;
};

// Lets gtest print a case by its name rather than its bytes.
void PrintTo(const ClientCase& c, std::ostream* os) {
  *os << c.name;
}

class RealClients : public ::testing::TestWithParam<ClientCase> {};

// --insecure because the certificates are self-signed; the priority string is appended last.
const std::string kGnuTLS = "printf 'ping\\n' | gnutls-cli --insecure -p PORT 127.0.0.1 --priority ";
const std::string kTLS10RSA3DES = "'NONE:+VERS-TLS1.0:+RSA:+3DES-CBC:+SHA1:+COMP-NULL:+SIGN-ALL:+CTYPE-X509'";
const std::string kOpenSSL = "printf 'ping\\n' | openssl s_client -connect 127.0.0.1:PORT";

TEST_P(RealClients, HandshakeAndDataOrRefusal) {
  const ClientCase& c = GetParam();
  TLSTestServer server([&] { return Fixed(c.profile, Load(TheCerts().rsa.certPEM, TheCerts().rsa.keyPEM)); });
  std::string command = c.command;
  // Only the first PORT is replaced.
  command.replace(command.find("PORT"), 4, std::to_string(server.Port()));
  // stderr is folded into the output so failure messages include the client's diagnostics.
  auto client = Shell(command + " 2>&1");
  // The server records the outcome only after reading one line and replying, so this waits for the
  // whole exchange.
  ServerOutcome o = server.Next();
  if (c.ok) {
    ASSERT_TRUE(o.handshake) << o.handshake.error().Message() << "\n" << client.output;
    ASSERT_TRUE(o.info);
    EXPECT_EQ(o.info->version, c.version);
    EXPECT_NE(o.info->cipher.find(c.suitePart), std::string::npos) << o.info->cipher;
    EXPECT_EQ(o.received, "ping\n");
    EXPECT_EQ(client.exitCode, 0) << client.output;
  } else {
    ASSERT_FALSE(o.handshake) << o.info->version << " " << o.info->cipher;
    // GnuTLS's reason after our own words.
    EXPECT_TRUE(HasPrefix(o.handshake.error().Message(), "TLS-Handshake fehlgeschlagen: "));
    // More than five characters past the prefix shows that a reason really follows.
    EXPECT_GT(o.handshake.error().Message().size(), std::string("TLS-Handshake fehlgeschlagen: ").size() + 5);
    EXPECT_NE(client.exitCode, 0) << client.output;
  }
}

// The last argument names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Profiles, RealClients,
    ::testing::Values(
        ClientCase{"GnuTLS_TLS10_RSA_3DES_Legacy", TLSProfile::Legacy, kGnuTLS + kTLS10RSA3DES, true, "TLS1.0",
                   "TLS_RSA_WITH_3DES_EDE_CBC_SHA"},
        ClientCase{"GnuTLS_TLS10_RSA_3DES_Modern", TLSProfile::Modern, kGnuTLS + kTLS10RSA3DES, false, "", ""},
        ClientCase{
            "GnuTLS_TLS10_ECDHE_3DES_Legacy", TLSProfile::Legacy,
            kGnuTLS + "'NONE:+VERS-TLS1.0:+ECDHE-RSA:+3DES-CBC:+SHA1:+COMP-NULL:+SIGN-ALL:+GROUP-ALL:+CTYPE-X509'",
            true, "TLS1.0", "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA"},
        ClientCase{"GnuTLS_TLS11_Modern", TLSProfile::Modern, kGnuTLS + "'NORMAL:-VERS-ALL:+VERS-TLS1.1'", false, "",
                   ""},
        ClientCase{"GnuTLS_TLS11_Legacy", TLSProfile::Legacy, kGnuTLS + "'NORMAL:-VERS-ALL:+VERS-TLS1.1'", true,
                   "TLS1.1", "ECDHE_RSA"},
        ClientCase{"OpenSSL_Default_Modern", TLSProfile::Modern, kOpenSSL, true, "TLS1.3", "TLS_"},
        ClientCase{"OpenSSL_Default_Legacy", TLSProfile::Legacy, kOpenSSL, true, "TLS1.3", "TLS_"},
        ClientCase{"OpenSSL_TLS12_Modern", TLSProfile::Modern, kOpenSSL + " -tls1_2", true, "TLS1.2", "ECDHE_RSA"}),
    [](const auto& info) { return info.param.name; });

// --- the legacy suite set is exact -------------------------------------------------

// Offers each TLS 1.0-1.2 suite GnuTLS knows, one at a time, and records
// which ones the server accepts with the given certificate.
std::set<uint16_t> AcceptedSuites(TLSProfile profile, const TestCert& cert) {
  std::set<uint16_t> accepted;
  // Loaded once so every offer is served the same certificate by one server, connection after
  // connection.
  auto served = Load(cert.certPEM, cert.keyPEM);
  TLSTestServer server([&] { return Fixed(profile, served); });
  const char* name;
  unsigned char id[2];
  gnutls_kx_algorithm_t kx;
  gnutls_cipher_algorithm_t cipher;
  gnutls_mac_algorithm_t mac;
  gnutls_protocol_t minVersion;
  // gnutls_cipher_suite_info returns null past the last index, ending the loop; it fills the two
  // id bytes and the algorithms used below.
  for (size_t i = 0; (name = gnutls_cipher_suite_info(i, id, &kx, &cipher, &mac, &minVersion)) != nullptr; ++i) {
    if (kx != GNUTLS_KX_RSA && kx != GNUTLS_KX_DHE_RSA && kx != GNUTLS_KX_ECDHE_RSA && kx != GNUTLS_KX_ECDHE_ECDSA)
      continue;  // TLS 1.3 suites and those needing other credentials
    // NONE plus only this suite's key exchange, cipher and MAC narrows the offer to it, over TLS
    // 1.0 to 1.2.
    std::string priority = std::string("NONE:+VERS-TLS1.2:+VERS-TLS1.1:+VERS-TLS1.0:+") + gnutls_kx_get_name(kx) +
                           ":+" + gnutls_cipher_get_name(cipher) + ":+" + gnutls_mac_get_name(mac) +
                           ":+COMP-NULL:+SIGN-ALL:+GROUP-ALL:+CTYPE-X509";
    GnuTLSClient client(server.Port(), priority);
    int rc = client.Handshake();
    // Sending a line lets the server's one-line read finish; after a failed handshake the server
    // records at once.
    if (rc == 0) client.Send("x\n");
    ServerOutcome o = server.Next();
    // Client and server must agree on whether the handshake succeeded.
    EXPECT_EQ(rc == 0, static_cast<bool>(o.handshake)) << name;
    // Combines the id bytes big-endian; bytes C0 and 13 give 0xC013.
    if (rc == 0) accepted.insert(static_cast<uint16_t>(id[0] << 8 | id[1]));
  }
  return accepted;
}

TEST(TLSServer, LegacyServesExactlyTheListedSuites) {
  // Exact set equality, so any suite added or dropped fails; the RSA and EC sets differ because a
  // suite's authentication must match the key type.
  EXPECT_EQ(
      AcceptedSuites(TLSProfile::Legacy, TheCerts().rsa),
      (std::set<uint16_t>{0xC013, 0xC014, 0xC02F, 0xC030, 0xCCA8, 0x002F, 0x0035, 0x009C, 0x009D, 0x000A, 0xC012}));
  EXPECT_EQ(AcceptedSuites(TLSProfile::Legacy, TheCerts().ec),
            (std::set<uint16_t>{0xC009, 0xC00A, 0xC02B, 0xC02C, 0xCCA9}));
  // Modern keeps neither 3DES nor anything below TLS 1.2.
  for (uint16_t id : AcceptedSuites(TLSProfile::Modern, TheCerts().rsa)) {
    EXPECT_NE(id, 0x000A);
    EXPECT_NE(id, 0xC012);
  }
}

// --- certificate per handshake -------------------------------------------------------

TEST(TLSServer, NewCertificateAppliesToTheNextHandshakeWithItsChain) {
  const Certs& certs = TheCerts();
  // Atomic because the server thread loads the pointer during a handshake while the test thread
  // replaces it.
  std::atomic<std::shared_ptr<const ServerCertificate>> current = Load(certs.rsa.certPEM, certs.rsa.keyPEM);
  // Serve calls this factory per connection, so each handshake reads whatever current holds then.
  TLSTestServer server([&] { return ServerTLSConfig{TLSProfile::Modern, [&] { return current.load(); }}; });

  GnuTLSClient first(server.Port());
  ASSERT_EQ(first.Handshake(), 0);
  // The self-signed certificate goes out alone.
  EXPECT_EQ(first.PeerChain(), std::vector<std::string>{"CN=eins"});
  first.Send("a\n");
  // Waiting for the outcome keeps the next swap from racing this handshake.
  EXPECT_TRUE(server.Next().handshake);

  // The chain PEM is the leaf followed by the CA, and both are sent in that order.
  current = Load(certs.issued.certPEM + certs.ca.certPEM, certs.issued.keyPEM);
  GnuTLSClient second(server.Port());
  ASSERT_EQ(second.Handshake(), 0);
  EXPECT_EQ(second.PeerChain(), (std::vector<std::string>{"CN=zwei", "CN=Test CA"}));
  second.Send("b\n");
  EXPECT_TRUE(server.Next().handshake);

  // An empty pointer makes the handshake fail with ErrNoCertificate instead of serving nothing.
  current = std::shared_ptr<const ServerCertificate>();
  GnuTLSClient third(server.Port());
  EXPECT_NE(third.Handshake(), 0);
  ServerOutcome o = server.Next();
  ASSERT_FALSE(o.handshake);
  EXPECT_TRUE(o.handshake.error().Is(ErrNoCertificate));
  EXPECT_EQ(o.handshake.error().Message(), "TLS-Handshake fehlgeschlagen: kein TLS-Zertifikat geladen");
}

TEST(TLSServer, BadCertificateInputIsAnError) {
  const Certs& certs = TheCerts();
  // An empty chain, a certificate with a broken body and a non-PEM key each fail.
  EXPECT_FALSE(ServerCertificate::FromPEM("", certs.rsa.keyPEM));
  EXPECT_FALSE(
      ServerCertificate::FromPEM("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", certs.rsa.keyPEM));
  EXPECT_FALSE(ServerCertificate::FromPEM(certs.rsa.certPEM, "kein Schlüssel"));
}

// --- clients that stall, talk plaintext or are cut off ------------------------------------

struct Accepted {
  std::unique_ptr<Listener> listener;
  platform::UniqueFd client;
  std::unique_ptr<Conn> server;
};

Accepted AcceptOne() {
  Accepted a;
  a.listener = std::move(*Listener::Listen("127.0.0.1", 0));
  // The listen backlog takes the connection before Accept is called, so no second thread is
  // needed.
  a.client = DialBlocking(a.listener->Port());
  auto c = a.listener->Accept();
  EXPECT_TRUE(c);
  a.server = std::move(*c);
  return a;
}

TEST(TLSServer, HandshakeEndsAtDeadlineShutdownOrGarbage) {
  auto cert = Load(TheCerts().rsa.certPEM, TheCerts().rsa.keyPEM);
  struct Case {
    std::string name;
    std::string clientSends;  // then the client waits
    bool shutdown;            // another thread shuts the connection down
    const Sentinel* want;     // expected cause, or null for a protocol error
  };
  // A TLS record header announcing a ClientHello that never comes.
  const std::string partialHello("\x16\x03\x01\x00\x80\x01", 6);
  for (const Case& c :
       {Case{"stall", partialHello, false, &ErrTimeout}, Case{"silent", "", false, &ErrTimeout},
        Case{"shutdown", partialHello, true, &ErrClosed}, Case{"plaintext", "EHLO drucker\r\n", false, nullptr}}) {
    SCOPED_TRACE(c.name);
    Accepted a = AcceptOne();
    // The silent case sends nothing, leaving the server waiting for the first byte.
    if (!c.clientSends.empty()) {
      ASSERT_EQ(::send(a.client.Get(), c.clientSends.data(), c.clientSends.size(), 0),
                static_cast<ssize_t>(c.clientSends.size()));
    }
    // An empty jthread holds no thread; when one is started, it is joined at the end of the
    // iteration.
    std::jthread stopper;
    if (c.shutdown) {
      stopper = std::jthread([&] {
        std::this_thread::sleep_for(200ms);
        a.server->Shutdown();
      });
    } else {
      // Without shutdown this 300 ms deadline is the only thing that ends a stalled handshake; the
      // shutdown case sets none, so only Shutdown can end it.
      a.server->SetDeadline(std::chrono::steady_clock::now() + 300ms);
    }
    auto start = std::chrono::steady_clock::now();
    auto r = StartServerTLS(*a.server, Fixed(TLSProfile::Legacy, cert));
    ASSERT_FALSE(r);
    // The 10 s bound shows the handshake gave up rather than hanging.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    if (c.want != nullptr) {
      EXPECT_TRUE(r.error().Is(*c.want)) << r.error().Message();
    } else {
      // Plaintext must fail as a protocol error, not by waiting out the deadline.
      EXPECT_FALSE(r.error().Is(ErrTimeout)) << r.error().Message();
    }
    // A failed handshake leaves the connection without TLS info.
    EXPECT_FALSE(a.server->TLS());
  }
}

// --- after the handshake -----------------------------------------------------------------

TEST(TLSServer, ReadTimeoutKeepsSessionAndCloseSendsCloseNotify) {
  auto cert = Load(TheCerts().rsa.certPEM, TheCerts().rsa.keyPEM);
  Accepted a = AcceptOne();
  std::atomic<bool> timedOut{false};
  std::string got;
  std::jthread server([&] {
    // The 10 s deadline only bounds the handshake.
    a.server->SetDeadline(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(StartServerTLS(*a.server, Fixed(TLSProfile::Modern, cert)));
    a.server->SetReadDeadline(std::chrono::steady_clock::now() + 100ms);
    char buf[64];
    auto r = a.server->Read(buf, sizeof buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrTimeout)) << r.error().Message();
    // Tells the client thread the timeout happened, so its data is sent only after the first read
    // gave up.
    timedOut = true;
    // The same session keeps working after the timeout.
    a.server->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
    auto n = a.server->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().Message();
    got.assign(buf, *n);
    ASSERT_TRUE(a.server->Write(std::string(100000, 'x')));  // several records
    a.server->Close();
  });

  // The client takes the socket accepted earlier; its handshake runs alongside the server thread's
  // StartServerTLS.
  GnuTLSClient client(std::move(a.client));
  ASSERT_EQ(client.Handshake(), 0);
  // Polls for up to 5 s.
  for (int i = 0; i < 200 && !timedOut; ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(timedOut);
  ASSERT_TRUE(client.Send("hallo"));
  size_t total = 0;
  std::string chunk;
  while (!(chunk = client.Receive()).empty() && chunk[0] != '!') total += chunk.size();
  EXPECT_EQ(chunk, "");  // close_notify, not a cut connection
  // All 100000 bytes arrive, spread over records, before close_notify.
  EXPECT_EQ(total, 100000u);
  // Joining first makes the write to got visible here.
  server.join();
  EXPECT_EQ(got, "hallo");
}

}  // namespace
}  // namespace pw::net
