/*
 * Tests the TLS certificate manager with real certificates and real handshakes. Load with an empty
 * thumbprint creates or reuses a self-signed certificate in the TLS directory, keeping the
 * certificate and a key sealed by a machine protector in files with mode 0600. It replaces that
 * pair when it is near expiry, missing, unreadable, sealed elsewhere or mismatched. A non-empty
 * thumbprint picks a certificate from a directory of PEM files instead, and a failed Load keeps
 * the certificate in use. Configurations from Config serve whatever was loaded last, and results
 * are checked with the openssl tool and a GnuTLS client.
 */
#include "tlsutil/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "base/text.h"
#include "net/tls_test_util.h"
#include "platform/files.h"
#include "platform/machine_protector.h"
#include "support/tempdir.h"
#include "tlsutil/json.h"
#include "tlsutil/x509.h"

namespace pw::tlsutil {
namespace {

using namespace std::chrono_literals;
using net::testing::GnuTLSClient;
using net::testing::KeyType;
using net::testing::MakeCert;
using net::testing::RunTool;
using net::testing::TestCert;
using net::testing::TLSTestServer;
namespace fs = std::filesystem;

constexpr std::string_view kEntropy = "Test-Entropy";

// Each key path gives a protector with its own machine key, so two paths act as two machines.
std::unique_ptr<secret::Protector> Protector(const std::string& keyPath) {
  auto p = platform::NewMachineProtector(kEntropy, keyPath);
  EXPECT_TRUE(p) << p.error().Message();
  return std::move(*p);
}

// The SHA-1 fingerprint as the openssl program computes it.
std::string FingerprintOf(const std::string& certPath) {
  // openssl prints a line of the form "SHA1 Fingerprint=AB:CD:..."; the text after '=' is trimmed
  // and its colons dropped to match the manager's thumbprint form.
  std::string out = RunTool({"openssl", "x509", "-in", certPath, "-noout", "-fingerprint", "-sha1"});
  out = std::string(TrimSpace(out.substr(out.find('=') + 1)));
  std::erase(out, ':');
  return out;
}

// The distinguished names the server presents on a handshake through config.
std::vector<std::string> ServedChain(const net::ServerTLSConfig& config) {
  // The server takes its configuration from the callback. After the handshake the client's send
  // lets the server report the connection, whose handshake flag is checked before the peer chain
  // is returned.
  TLSTestServer server([&] { return config; });
  GnuTLSClient client(server.Port());
  EXPECT_EQ(client.Handshake(), 0);
  auto chain = client.PeerChain();
  client.Send("x\n");
  EXPECT_TRUE(server.Next().handshake);
  return chain;
}

// NotAfter comes from the certificate in whole seconds, so the expected time is floored to match.
TimePoint Seconds(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t);
}

// --- the self-signed certificate ---------------------------------------------------------

TEST(Manager, FreshDirectoryGetsSelfSignedCertificateThatARestartReuses) {
  pw::testing::TempDir tmp;
  auto protector = Protector(tmp / "machine.key");
  ManualClock clock(FromLocal(2026, 3, 5, 14, 7, 9));
  std::string dir = tmp / "data/tls";
  Manager m(dir, *protector, "relay.example.test", tmp / "store", clock);
  // Before Load the manager has no certificate: Current is empty and Config fails.
  EXPECT_EQ(m.Current(), CertInfo{});
  EXPECT_FALSE(m.Config(true));

  // An empty thumbprint makes Load generate the self-signed pair, creating the nested data/tls
  // directory on the way.
  ASSERT_TRUE(m.Load("")) << m.Load("").error().Message();
  std::string crt = dir + "/selfsigned.crt", key = dir + "/selfsigned.key.enc";
  for (const auto& f : {crt, key}) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    // Both files must be readable by the owner only, with permission bits of exactly 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  std::string sealed = *platform::ReadFile(key);
  // The key file holds the protector's sealed output: no PEM marker appears, and the same
  // protector can unseal it.
  EXPECT_EQ(sealed.find("PRIVATE KEY"), std::string::npos);  // not PEM, not clear
  EXPECT_TRUE(protector->Unprotect(sealed));

  CertInfo info = m.Current();
  EXPECT_EQ(info.Thumbprint, FingerprintOf(crt));
  EXPECT_EQ(info.Subject, "CN=relay.example.test,O=Postwerft");
  EXPECT_EQ(info.Issuer, info.Subject);
  EXPECT_TRUE(info.SelfSigned);
  // The certificate is valid for ten years from the clock's time.
  EXPECT_EQ(info.NotAfter, Seconds(FromLocal(2036, 3, 5, 14, 7, 9)));

  std::string text = RunTool({"openssl", "x509", "-in", crt, "-noout", "-text"});
  // The text dump must show a 2048-bit key, a non-CA leaf limited to server authentication with
  // signature and key-encipherment usage, and the host name as a DNS name.
  for (const char* want : {"Public-Key: (2048 bit)", "CA:FALSE", "TLS Web Server Authentication",
                           "Digital Signature, Key Encipherment", "DNS:relay.example.test"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  std::string san = RunTool({"openssl", "x509", "-in", crt, "-noout", "-ext", "subjectAltName"});
  // find equals rfind only when "DNS:" occurs at most once, so the host name is the single DNS
  // entry, and no IP entry is added.
  EXPECT_EQ(san.find("DNS:"), san.rfind("DNS:")) << san;  // the only name
  EXPECT_EQ(san.find("IP"), std::string::npos) << san;

  auto config = m.Config(true);
  ASSERT_TRUE(config);
  // The argument picks the TLS profile: true gives Legacy and false gives Modern.
  EXPECT_EQ(config->profile, net::TLSProfile::Legacy);
  EXPECT_EQ(m.Config(false)->profile, net::TLSProfile::Modern);
  EXPECT_EQ(ServedChain(*config), std::vector<std::string>{"CN=relay.example.test,O=Postwerft"});

  // A second manager on the same directory and protector loads the existing files instead of
  // generating new ones, so CertInfo is unchanged.
  Manager restarted(dir, *protector, "relay.example.test", tmp / "store", clock);
  ASSERT_TRUE(restarted.Load(""));
  EXPECT_EQ(restarted.Current(), info);
}

TEST(Manager, SelfSignedCertificateIsReplacedWhenUnusable) {
  // Each case alters a copy of one prepared directory and says whether the restart must generate a
  // new certificate.
  struct Case {
    std::string name;
    // Changes the files (or the clock, or the machine) before a restart.
    std::function<void(const std::string& dir, ManualClock& clock, const CertInfo& before, bool& otherMachine)> change;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"31 Tage vor Ablauf",
       [](auto&, ManualClock& c, const CertInfo& b, bool&) { c.Set(b.NotAfter - std::chrono::days(31)); }, false},
      {"20 Tage vor Ablauf",
       [](auto&, ManualClock& c, const CertInfo& b, bool&) { c.Set(b.NotAfter - std::chrono::days(20)); }, true},
      {"andere Maschine", [](auto&, ManualClock&, const CertInfo&, bool& other) { other = true; }, true},
      {"Schlüssel fehlt", [](const std::string& d, auto&, auto&, bool&) { fs::remove(d + "/selfsigned.key.enc"); },
       true},
      {"Zertifikat fehlt", [](const std::string& d, auto&, auto&, bool&) { fs::remove(d + "/selfsigned.crt"); }, true},
      {"Zertifikat beschädigt",
       [](const std::string& d, auto&, auto&, bool&) {
         // A failing ASSERT inside this void lambda ends only the lambda; the case then goes on to
         // the restart.
         ASSERT_TRUE(platform::WriteFileAtomic(d + "/selfsigned.crt", "-----BEGIN CERTIFICATE-----\nAAAA\n", 0600));
       },
       true},
      {"fremder Schlüssel",
       [](const std::string& d, auto&, auto&, bool&) {
         // The key of another certificate, sealed by the same machine.
         fs::copy_file(d + "-other/selfsigned.key.enc", d + "/selfsigned.key.enc",
                       fs::copy_options::overwrite_existing);
       },
       true},
  };
  // One starting state for all cases (key generation is the slow part).
  pw::testing::TempDir base;
  auto here = Protector(base / "machine.key");
  auto elsewhere = Protector(base / "other-machine.key");
  const TimePoint start = FromLocal(2026, 3, 5, 9, 0, 0);
  ManualClock startClock(start);
  CertInfo before;
  {
    // A second directory made with the same protector supplies a valid sealed key from another
    // certificate for the "fremder Schlüssel" case.
    Manager first(base / "tls", *here, "relay", base / "store", startClock);
    Manager other(base / "tls-other", *here, "relay", base / "store", startClock);
    ASSERT_TRUE(first.Load(""));
    ASSERT_TRUE(other.Load(""));
    before = first.Current();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pw::testing::TempDir tmp;
    std::string dir = tmp / "tls";
    // Fresh copies keep the cases independent; the "-other" copy sits next to dir, where the
    // copying case looks for it.
    fs::copy(base / "tls", dir);
    fs::copy(base / "tls-other", dir + "-other");
    ManualClock clock(start);
    bool otherMachine = false;
    c.change(dir, clock, before, otherMachine);
    // elsewhere has its own key file, so a key sealed here cannot be unsealed there and counts as
    // unusable.
    Manager restarted(dir, otherMachine ? *elsewhere : *here, "relay", tmp / "store", clock);
    auto r = restarted.Load("");
    ASSERT_TRUE(r) << r.error().Message();
    CertInfo after = restarted.Current();
    EXPECT_EQ(after.Thumbprint != before.Thumbprint, c.replaced);
    EXPECT_EQ(after.Thumbprint, FingerprintOf(dir + "/selfsigned.crt"));  // the files hold what is served
    if (c.replaced) {                                                     // ten years from the (moved) clock
      // Ten years span 3652 or 3653 days depending on leap days; the range of 3651 to 3653 accepts
      // both.
      EXPECT_GE(after.NotAfter - clock.Now(), std::chrono::days(3651));
      EXPECT_LE(after.NotAfter - clock.Now(), std::chrono::days(3653));
    }
  }
}

TEST(Manager, FailedLoadKeepsTheCurrentCertificate) {
  pw::testing::TempDir tmp;
  auto protector = Protector(tmp / "machine.key");
  Manager m(tmp / "tls", *protector, "relay", tmp / "store");
  ASSERT_TRUE(m.Load(""));
  CertInfo before = m.Current();
  // A thumbprint found nowhere fails with ErrCertificateNotFound, and the message quotes it
  // exactly as given, blanks included.
  auto r = m.Load("ab cd 12");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCertificateNotFound));
  EXPECT_EQ(r.error().Message(), "Zertifikat ab cd 12 aus dem Zertifikatsspeicher laden: Zertifikat nicht gefunden");
  // The failed Load leaves the self-signed certificate in place, and Config still succeeds.
  EXPECT_EQ(m.Current(), before);
  EXPECT_TRUE(m.Config(false));

  // A TLS directory that cannot be created: no certificate, no STARTTLS.
  ASSERT_TRUE(platform::WriteFileAtomic(tmp / "datei", "x", 0600));
  // "datei" is a regular file, so no directory can be created beneath it and Load fails.
  Manager broken(tmp / "datei/tls", *protector, "relay", tmp / "store");
  EXPECT_FALSE(broken.Load(""));
  EXPECT_EQ(broken.Current(), CertInfo{});
  EXPECT_FALSE(broken.Config(true));
}

// --- the certificate directory -------------------------------------------------------------

class CertDirectory : public ::testing::Test {
 protected:
  // Builds one store directory holding each kind of file that the listing and loading must handle;
  // the TestCert members keep the PEM text and paths used for the checks.
  void SetUpDirectory() {
    fs::create_directories(store);
    fs::create_directories(elsewhere);
    std::string work = tmp / "work";
    fs::create_directories(work);
    ca = MakeCert(work, "ca", "Test CA", KeyType::EC);
    // Leaf, chain and key in one file.
    chained = MakeCert(work, "a", "a", KeyType::EC, {"-addext", "extendedKeyUsage=serverAuth"}, &ca);
    Write(store + "/a-kette.pem", chained.certPEM + ca.certPEM + chained.keyPEM);
    // Certificate and key side by side; a UTF-8 organisation.
    separate = MakeCert(store, "b-getrennt", "/O=Müller GmbH/CN=b", KeyType::EC);
    // Symbolic links into another directory, as to certbot's live/ files.
    linked = MakeCert(elsewhere, "real", "c", KeyType::EC);
    // The links point outside the store directory, so the loader has to follow them.
    fs::create_symlink(linked.certPath, store + "/c-link.pem");
    fs::create_symlink(linked.keyPath, store + "/c-link.key");
    // Only for client authentication: never listed.
    TestCert client = MakeCert(work, "d", "d", KeyType::EC, {"-addext", "extendedKeyUsage=clientAuth"});
    Write(store + "/d-client.pem", client.certPEM + client.keyPEM);
    // Listed, but without a key anywhere.
    nokey = MakeCert(work, "e", "e", KeyType::EC);
    Write(store + "/e-ohne-schluessel.crt", nokey.certPEM);
    Write(store + "/f-kaputt.pem", "kein Zertifikat");
    // Listed, but with the key of another certificate.
    wrongkey = MakeCert(work, "g", "g", KeyType::EC);
    // g's certificate is paired with d's key, so the mismatch only shows when the key is checked.
    Write(store + "/g-falscher-schluessel.pem", wrongkey.certPEM + client.keyPEM);
    Write(store + "/notiz.txt", separate.certPEM);  // not a certificate file name
  }

  static void Write(const std::string& path, const std::string& data) {
    ASSERT_TRUE(platform::WriteFileAtomic(path, data, 0600));
  }

  // Rewrites a thumbprint as lower-case byte pairs, each followed by a blank; for example "AB12"
  // becomes "ab 12 ".
  static std::string Spaced(const std::string& thumbprint) {
    std::string out;
    for (size_t i = 0; i < thumbprint.size(); i += 2) out += ToLowerASCII(thumbprint.substr(i, 2)) + " ";
    return out;
  }

  pw::testing::TempDir tmp;
  std::string store = tmp / "certs", elsewhere = tmp / "live";
  TestCert ca, chained, separate, linked, nokey, wrongkey;
};

TEST_F(CertDirectory, ListsServerCertificatesInFileNameOrder) {
  SetUpDirectory();
  // Only server certificates are listed, sorted by file name: d is client-only, f-kaputt does not
  // parse and notiz.txt lacks a certificate file name, while e and g are listed although their
  // keys are missing or wrong.
  auto list = StoreCertificates(store);
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<std::string> subjects;
  for (const auto& c : *list) subjects.push_back(c.Subject);
  // b's subject lists CN before O although it was given with O first, and the UTF-8 organisation
  // name survives.
  EXPECT_EQ(subjects, (std::vector<std::string>{"CN=a", "CN=b,O=Müller GmbH", "CN=c", "CN=e", "CN=g"}));
  // Entry 0 is the leaf of the chain file, issued by the CA, so it is not self-signed.
  EXPECT_EQ((*list)[0].Issuer, "CN=Test CA");
  EXPECT_FALSE((*list)[0].SelfSigned);
  EXPECT_TRUE((*list)[1].SelfSigned);
  EXPECT_EQ((*list)[1].Thumbprint, FingerprintOf(separate.certPath));

  // No directory at all is an empty store.
  auto none = StoreCertificates(tmp / "gibt-es-nicht");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(CertDirectory, LoadsByThumbprintAndServesTheFileChain) {
  SetUpDirectory();
  auto protector = Protector(tmp / "machine.key");
  Manager m(tmp / "tls", *protector, "relay", store);

  // Lower case with blanks, as copied from a certificate viewer.
  auto r = m.Load(Spaced(FingerprintOf(separate.certPath)));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(m.Current().Subject, "CN=b,O=Müller GmbH");
  auto config = m.Config(false);
  ASSERT_TRUE(config);
  EXPECT_EQ(ServedChain(*config), std::vector<std::string>{"CN=b,O=Müller GmbH"});

  // The configuration handed out earlier serves the next certificate.
  ASSERT_TRUE(m.Load(FingerprintOf(chained.certPath)));
  EXPECT_EQ(ServedChain(*config), (std::vector<std::string>{"CN=a", "CN=Test CA"}));

  ASSERT_TRUE(m.Load(FingerprintOf(linked.certPath)));
  EXPECT_EQ(ServedChain(*config), std::vector<std::string>{"CN=c"});
}

TEST_F(CertDirectory, KeyProblemsAreReportedAndKeepTheCurrentCertificate) {
  SetUpDirectory();
  auto protector = Protector(tmp / "machine.key");
  Manager m(tmp / "tls", *protector, "relay", store);
  ASSERT_TRUE(m.Load(FingerprintOf(linked.certPath)));
  CertInfo before = m.Current();

  struct Case {
    std::string thumbprint;
    std::string message;
  };
  // e has no key file beside it and g has another certificate's key. Both certificates are found,
  // so the error is not ErrCertificateNotFound, and its message names the missing or mismatched
  // file.
  std::string e = FingerprintOf(nokey.certPath), g = FingerprintOf(wrongkey.certPath);
  for (const Case& c : {
           Case{e, "Zertifikat " + e +
                       " aus dem Zertifikatsspeicher laden: privater Schlüssel nicht zugreifbar: open " + store +
                       "/e-ohne-schluessel.key: no such file or directory"},
           Case{g, "Zertifikat " + g +
                       " aus dem Zertifikatsspeicher laden: privater Schlüssel nicht zugreifbar: der Schlüssel gehört "
                       "nicht zum Zertifikat " +
                       store + "/g-falscher-schluessel.pem"},
       }) {
    auto r = m.Load(c.thumbprint);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_FALSE(r.error().Is(ErrCertificateNotFound));
    // Each failure keeps the linked certificate that was loaded first.
    EXPECT_EQ(m.Current(), before);
  }
}

// A certificate "valid until 9999" must not read as long expired.
TEST(X509, NotAfterBeyondTheClockRangeIsHeldFarAhead) {
  X509Ptr cert(X509_new());
  ASSERT_TRUE(cert);
  ASSERT_EQ(ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), "99991231235959Z"), 1);
  // A time beyond what TimePoint can hold becomes kLatestTime instead of wrapping into the past.
  EXPECT_EQ(NotAfter(cert.get()), kLatestTime);
  ASSERT_EQ(ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), "20360305130709Z"), 1);
  // An in-range time converts exactly, without clamping.
  EXPECT_EQ(NotAfter(cert.get()), FromUnixSeconds(2088335229));
}

// --- wire form -----------------------------------------------------------------------------

TEST(CertInfo, JSONKeysAndRoundTrip) {
  CertInfo info{"AB12", "CN=a,O=b", "CN=ca", FromLocal(2036, 3, 5, 14, 7, 9), false};
  json::Json j = ToJson(info);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The JSON keeps the keys in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"thumbprint", "subject", "issuer", "notAfter", "selfSigned"}));
  // notAfter is written as RFC 3339 text.
  EXPECT_EQ(j["notAfter"], RFC3339(info.NotAfter));
  CertInfo back;
  // Decoding the encoded form yields an equal CertInfo, so every field survives, notAfter included
  // through its text form.
  ASSERT_TRUE(FromJson(j, back, ""));
  EXPECT_EQ(back, info);
}

}  // namespace
}  // namespace pw::tlsutil
