/*
 * Reads the certificate directory: it walks the .pem/.crt files in sorted name order, parses each
 * file's certificate chain and hands it to a callback until the callback asks to stop.
 * StoreCertificates runs the whole walk and lists the leaves that suit server authentication.
 * loadFromStore stops at the first file whose leaf has the wanted thumbprint and pairs that chain
 * with a private key. The key comes from the same file or from the sibling .key file and is
 * checked against the leaf. File texts are wiped after parsing because they may hold private keys.
 */
#include "tlsutil/certdir.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/text.h"
#include "platform/files.h"
#include "tlsutil/manager.h"

namespace pw::tlsutil {

namespace {

namespace fs = std::filesystem;

// The ending is compared in lower case, so "Relay.PEM" qualifies and "relay.key" does not.
bool IsCertificateFileName(const std::string& name) {
  std::string lower = ToLowerASCII(name);
  return HasSuffix(lower, ".pem") || HasSuffix(lower, ".crt");
}

// Calls fn(path, text, chain) for every certificate file of dir in file
// name order until fn returns true. Files that are not regular (after
// following links), cannot be read or hold no certificate are skipped; an
// error while listing ends the walk quietly.
template <class Fn>
Result<> EachCertificateFile(const std::string& dir, Fn&& fn) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // No directory is an empty store: most installations never create one.
    if (ec == std::errc::no_such_file_or_directory) return Ok();
    // Any other opening error, such as a permission error, is reported.
    return Fail(Error::Wrap("Zertifikatsverzeichnis", platform::PathError("open", dir, ec.value())));
  }
  std::vector<std::string> names;
  // Names are gathered first so files are visited in name order, not listing order; a listing
  // error ends the loop with the names gathered so far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (!IsCertificateFileName(name)) continue;
    std::string path = (fs::path(dir) / name).string();
    // ec is reused; an error here counts as not regular and the file is skipped.
    if (!fs::is_regular_file(path, ec)) continue;
    auto text = platform::ReadFile(path);
    if (!text) continue;
    std::vector<X509Ptr> chain = ParseCertificates(*text);
    // fn only sees a non-empty chain, so the callbacks may call chain.front() without a check.
    bool stop = !chain.empty() && fn(path, *text, chain);
    // The text may hold the private key.
    Wipe(*text);
    if (stop) break;
  }
  return Ok();
}

// A certificate without the extended key usage extension is accepted; one that has it must list
// server authentication.
bool FitForServer(X509* cert) {
  uint32_t flags = X509_get_extension_flags(cert);
  if ((flags & EXFLAG_XKUSAGE) == 0) return true;
  return (X509_get_extended_key_usage(cert) & XKU_SSL_SERVER) != 0;
}

Error KeyError(Error cause) {
  return Error::Wrap("privater Schlüssel nicht zugreifbar", std::move(cause));
}

// The key in the certificate file itself, else in the sibling .key file.
Result<PKeyPtr> FindKey(const std::string& certPath, const std::string& certText) {
  // This matches any PEM private key header ("BEGIN PRIVATE KEY-----", "BEGIN RSA PRIVATE
  // KEY-----"). If the file has one and it fails to parse, the .key file is not tried.
  if (certText.find("PRIVATE KEY-----") != std::string::npos) {
    auto key = ParsePrivateKeyPEM(certText);
    if (!key) return Fail(KeyError(Error::Wrap(certPath, key.error())));
    return key;
  }
  // "certs/relay.pem" becomes "certs/relay.key".
  std::string keyPath = fs::path(certPath).replace_extension(".key").string();
  auto text = platform::ReadFile(keyPath);
  if (!text) return Fail(KeyError(text.error()));
  auto key = ParsePrivateKeyPEM(*text);
  Wipe(*text);
  if (!key) return Fail(KeyError(Error::Wrap(keyPath, key.error())));
  return key;
}

}  // namespace

std::string CertStoreDir() {
  const char* env = std::getenv("POSTWERFT_CERT_STORE");
  // An empty variable counts as unset.
  return env != nullptr && *env != '\0' ? std::string(env) : std::string("/etc/postwerft/certs");
}

// "ab 12\tcd" becomes "AB12CD"; only these four blank characters are removed, so colons stay.
std::string NormaliseThumbprint(std::string_view thumbprint) {
  std::string out;
  for (char c : thumbprint)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out += c;
  return ToUpperASCII(out);
}

Result<std::vector<CertInfo>> StoreCertificates(const std::string& dir) {
  std::vector<CertInfo> out;
  auto walked = EachCertificateFile(dir, [&](const std::string&, const std::string&, std::vector<X509Ptr>& chain) {
    // Only the leaf of each chain is described and filtered.
    if (FitForServer(chain.front().get())) out.push_back(Info(chain.front().get()));
    // Returning false keeps the walk going over every file.
    return false;
  });
  if (!walked) return Fail(walked.error());
  return out;
}

Result<KeyPair> loadFromStore(const std::string& dir, const std::string& thumbprint) {
  // found stays empty unless a file with the thumbprint is met; once set, it holds the key
  // outcome, success or failure.
  std::optional<Result<KeyPair>> found;
  auto walked =
      EachCertificateFile(dir, [&](const std::string& path, const std::string& text, std::vector<X509Ptr>& chain) {
        // thumbprint is already normalised, and Thumbprint yields upper-case hex, so the plain
        // comparison matches.
        if (Thumbprint(chain.front().get()) != thumbprint) return false;
        auto key = FindKey(path, text);
        if (!key) {
          found = Fail(key.error());
        } else if (!KeyMatches(chain.front().get(), key->get())) {
          found = Fail(KeyError(Error("der Schlüssel gehört nicht zum Zertifikat " + path)));
        } else {
          found = KeyPair{std::move(chain), std::move(*key)};
        }
        // The first matching file ends the walk even on a key error; a later file with the same
        // certificate is not tried.
        return true;
      });
  if (!walked) return Fail(walked.error());
  if (!found) return Fail(ErrCertificateNotFound);
  return std::move(*found);
}

}  // namespace pw::tlsutil
