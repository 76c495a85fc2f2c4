/*
 * Tests NewMachineProtector, which loads the key file at the given path or creates it with 32
 * bytes and owner-only mode. Its Protect and Unprotect round-trip only when both the key and the
 * entropy string match. The tests cover key reuse after a restart, concurrent first use, and how a
 * short or unreachable key file is reported.
 */
#include "platform/machine_protector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "platform/files.h"
#include "support/tempdir.h"

namespace pw::platform {
namespace {

// Passed to every protector; one case changes only this value while keeping the same key file.
constexpr std::string_view kEntropy = "Test-Entropy";

TEST(MachineProtector, CreatesKeyOnceOwnerOnlyAndRoundTrips) {
  testing::TempDir dir;
  // The parent directories do not exist yet in the fresh temp dir, so creating the key must also
  // create them.
  std::string keyPath = dir / "etc/postwerft/machine.key";
  auto p = NewMachineProtector(kEntropy, keyPath);
  ASSERT_TRUE(p) << p.error().Message();
  struct stat st {};
  ASSERT_EQ(stat(keyPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  std::string key = *ReadFile(keyPath);

  std::string blob = *(*p)->Protect("geheim");
  // Reading the file again after this second construction proves the key was reused, not
  // rewritten.
  auto again = NewMachineProtector(kEntropy, keyPath);  // a restart reads the same key
  EXPECT_EQ(*ReadFile(keyPath), key);
  EXPECT_EQ(*(*again)->Unprotect(blob), "geheim");
}

TEST(MachineProtector, OtherMachineOrOtherEntropyCannotUnprotect) {
  testing::TempDir dir;
  auto here = NewMachineProtector(kEntropy, dir / "a.key");
  auto elsewhere = NewMachineProtector(kEntropy, dir / "b.key");
  // Same key file as here, different entropy: a blob from one must not open with the other.
  auto otherEntropy = NewMachineProtector("Other-Entrop", dir / "a.key");
  std::string blob = *(*here)->Protect("geheim");
  EXPECT_TRUE((*elsewhere)->Unprotect(blob).error().Is(secret::ErrDecrypt));
  EXPECT_TRUE((*otherEntropy)->Unprotect(blob).error().Is(secret::ErrDecrypt));
}

// Four threads race to create the same key file. The jthreads join when the inner scope closes,
// and every blob must then open with a protector built afterwards, so no thread may have used a
// key that another one replaced.
TEST(MachineProtector, ConcurrentFirstUseAgreesOnOneKey) {
  testing::TempDir dir;
  std::string keyPath = dir / "machine.key";
  std::vector<std::string> blobs(4);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < blobs.size(); ++i)
      threads.emplace_back([&, i] { blobs[i] = *(*NewMachineProtector(kEntropy, keyPath))->Protect("x"); });
  }
  auto p = NewMachineProtector(kEntropy, keyPath);
  for (const auto& b : blobs) EXPECT_EQ(*(*p)->Unprotect(b), "x");
}

TEST(MachineProtector, DamagedKeyFileIsReported) {
  testing::TempDir dir;
  // A 4-byte file stands in for a damaged key; the error states the actual and the expected size.
  ASSERT_TRUE(WriteFileSynced(dir / "machine.key", "kurz", 0600));
  auto p = NewMachineProtector(kEntropy, dir / "machine.key");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "Maschinenschlüssel " + (dir / "machine.key") + " ist beschädigt (4 statt 32 Bytes)");
  // machine.key is a regular file, so a path below it can neither be read nor created.
  auto unreadable = NewMachineProtector(kEntropy, dir / "machine.key/sub");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Message().rfind("Maschinenschlüssel nicht verfügbar: ", 0), 0u);
}

}  // namespace
}  // namespace pw::platform
