/*
 * Provides the secret protector bound to this machine: it loads a 32-byte secret from a key file,
 * creating it on first use, and derives an AES key from it with HKDF-SHA-256. The caller's entropy
 * is the HKDF salt and kInfo the info string, so the same file and entropy always yield the same
 * key, and changing either gives a different one. NewServiceProtector fixes both inputs to the
 * service's values, and NewMachineProtector hands the derived key to secret::NewAESGCM.
 */
#include "platform/machine_protector.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/random.h"
#include "platform/files.h"

namespace pw::platform {

namespace {

constexpr size_t kMachineSecretSize = 32;
constexpr std::string_view kInfo = "postwerft machine protector v1";

Result<std::string> CreateMachineSecret(const std::string& path) {
  std::filesystem::path p(path);
  if (auto r = MakeDirs(p.parent_path().string(), 0700); !r) return Fail(r.error());
  auto secret = RandomBytes(kMachineSecretSize);
  if (!secret) return Fail(secret.error());
  // Written under a temporary name and linked into place: link fails when
  // another process created the key meanwhile, and then its key is used.
  auto tmpName = TempNameFor(path);
  if (!tmpName) return Fail(tmpName.error());
  const std::string& tmp = *tmpName;
  if (auto r = WriteFileSynced(tmp, *secret, 0600); !r) return Fail(r.error());
  // link, unlike rename, never replaces an existing name, so of several processes creating the key
  // at once exactly one wins and the others get EEXIST.
  int rc = link(tmp.c_str(), path.c_str());
  int err = errno;
  // The temporary name is removed in every case; errno was saved first because unlink may change
  // it.
  unlink(tmp.c_str());
  if (rc != 0 && err != EEXIST) return Fail(Error::Wrap("link " + path, SysError(err)));
  if (auto r = SyncDir(p.parent_path().string()); !r) return Fail(r.error());
  // Reading the file back returns the key that won the race, whether this process or another one
  // created it.
  return ReadFile(path);
}

Result<std::string> LoadMachineSecret(const std::string& path) {
  auto data = ReadFile(path);
  // Only a missing file triggers creation; any other read error, such as denied permission, fails
  // without touching the file.
  if (!data && IsErrno(data.error(), ENOENT)) data = CreateMachineSecret(path);
  if (!data) return Fail(Error::Wrap("Maschinenschlüssel nicht verfügbar", data.error()));
  // A file of the wrong size is rejected, not replaced, since a new secret would leave every blob
  // sealed under the old one unreadable.
  if (data->size() != kMachineSecretSize)
    return Fail("Maschinenschlüssel " + path + " ist beschädigt (" + std::to_string(data->size()) + " statt 32 Bytes)");
  return data;
}

Result<std::string> HKDF(std::string_view ikm, std::string_view salt, std::string_view info) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
  if (!kdf) return Fail("HKDF nicht verfügbar");
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
  if (!ctx) return Fail("HKDF nicht verfügbar");
  // A mutable array because the parameter constructor takes a non-const pointer; a length of 0
  // lets OpenSSL take the string length itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  // 32 bytes is the key size of AES-256.
  std::string key(32, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(key.data()), key.size(), params) != 1)
    return Fail("HKDF fehlgeschlagen");
  return key;
}

// The entropy of the service's protector. It must never change: blobs
// sealed with one value cannot be opened with another.
std::string ServiceEntropy() {
  return std::string("Post") + "werft" + "-v1";
}

}  // namespace

Result<std::unique_ptr<secret::Protector>> NewServiceProtector() {
  return NewMachineProtector(ServiceEntropy(), MachineKeyPath());
}

std::string MachineKeyPath() {
  const char* env = std::getenv("POSTWERFT_MACHINE_KEY");
  if (env != nullptr && *env != '\0') return env;
  return "/etc/postwerft/machine.key";
}

Result<std::unique_ptr<secret::Protector>> NewMachineProtector(std::string_view entropy, const std::string& keyPath) {
  auto machineSecret = LoadMachineSecret(keyPath);
  if (!machineSecret) return Fail(machineSecret.error());
  auto key = HKDF(*machineSecret, entropy, kInfo);
  if (!key) return Fail(key.error());
  auto aead = secret::NewAESGCM(*key);
  if (!aead) return Fail(aead.error());
  return std::unique_ptr<secret::Protector>(std::move(*aead));
}

}  // namespace pw::platform
