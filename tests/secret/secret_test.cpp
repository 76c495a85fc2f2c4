/*
 * Tests the AES-GCM protector and key derivation. The round trip must give a new blob on each call
 * with a fixed size overhead, and any damage or a wrong key must fail as ErrDecrypt with one
 * message. Keys must be 32 bytes, DeriveKey must match a known PBKDF2 vector, and UnprotectString
 * must pass an empty blob through without decrypting.
 */
#include "secret/secret.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace pw::secret {
namespace {

std::unique_ptr<AESGCM> TestCipher(char fill = 'k') {
  // Dereferences the result unchecked, which holds because a 32-byte key is accepted.
  return std::move(*NewAESGCM(std::string(32, fill)));
}

TEST(AESGCM, RoundTripWithFreshNonceAndExactLayout) {
  auto c = TestCipher();
  for (std::string plain : {std::string(), std::string("geheim"), std::string(100000, 'x')}) {
    auto a = c->Protect(plain);
    auto b = c->Protect(plain);
    ASSERT_TRUE(a && b);
    // The overhead is 29 bytes whatever the length, so an empty plaintext gives 29 bytes.
    EXPECT_EQ(a->size(), plain.size() + 29);
    EXPECT_EQ(static_cast<unsigned char>((*a)[0]), 0x01);
    // Equal plaintexts give different blobs, so each Protect call draws new randomness.
    EXPECT_NE(*a, *b);
    EXPECT_EQ(*c->Unprotect(*a), plain);
  }
}

TEST(AESGCM, EveryDamageIsErrDecrypt) {
  auto c = TestCipher();
  std::string blob = *c->Protect("geheim");
  std::vector<std::string> bad;
  for (size_t i = 0; i < blob.size(); ++i) {
    std::string b = blob;
    // Flipping the lowest bit of each byte in turn covers the leading byte and every other
    // position.
    b[i] = static_cast<char>(b[i] ^ 0x01);
    bad.push_back(b);
  }
  std::string v2 = blob;
  v2[0] = 0x02;
  bad.push_back(v2);
  bad.push_back(blob.substr(0, 12));
  bad.push_back(blob.substr(0, 13));
  bad.push_back(blob.substr(0, blob.size() - 1));
  bad.push_back("");
  for (const auto& b : bad) {
    auto r = c->Unprotect(b);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrDecrypt));
    // Every case gets the same message, so callers cannot tell from it which part failed.
    EXPECT_EQ(r.error().Message(), "secret: entschlüsseln fehlgeschlagen");
  }
  // A blob made with the 'k' key does not open under an all-'o' key.
  EXPECT_TRUE(TestCipher('o')->Unprotect(blob).error().Is(ErrDecrypt));
}

TEST(AESGCM, KeyMustBe32Bytes) {
  auto r = NewAESGCM(std::string(16, 'k'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "secret: key must be 32 bytes");
}

TEST(DeriveKey, KnownVectorAndSaltMatters) {
  // PBKDF2-HMAC-SHA256("password", "salt", 600000, 32), computed independently.
  auto k = DeriveKey("password", "salt");
  ASSERT_TRUE(k);
  EXPECT_EQ(Hex(*k), "669cfe52482116fda1aa2cbe409b2f56c8e4563752b7a28f6eaab614ee005178");
  EXPECT_NE(*DeriveKey("password", "salz"), *k);
}

class FailingProtector : public Protector {
 public:
  Result<std::string> Protect(std::string_view) const override { return Fail("nein"); }
  Result<std::string> Unprotect(std::string_view) const override { return Fail(ErrDecrypt); }
};

TEST(UnprotectString, EmptyBlobNeverReachesTheProtector) {
  FailingProtector p;
  // FailingProtector fails on any call, so the empty result shows that an empty blob never reaches
  // it.
  EXPECT_EQ(*UnprotectString(p, ""), "");
  EXPECT_TRUE(UnprotectString(p, "x").error().Is(ErrDecrypt));
}

}  // namespace
}  // namespace pw::secret
