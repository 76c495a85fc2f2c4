/*
 * Tests the error type. Wrap joins messages with ": " and keeps the cause chain, and Is compares
 * sentinels by identity rather than by text. Join puts each part on its own line and matches a
 * sentinel in any part. As finds a typed detail anywhere along the causes.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace pw {
namespace {

inline constexpr Sentinel ErrA{"a fehlt"};
inline constexpr Sentinel ErrB{"a fehlt"};  // same text, different identity

struct Permanent : ErrorDetail {
  int code = 0;
  explicit Permanent(int c) : code(c) {}
};

TEST(Error, WrapKeepsCauseAndComposesText) {
  Error e = Error::Wrap("datenbank migrieren", Error::Wrap("schritt 2", ErrA));
  EXPECT_EQ(e.Message(), "datenbank migrieren: schritt 2: a fehlt");
  EXPECT_TRUE(Is(e, ErrA));
  EXPECT_FALSE(Is(e, ErrB));
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Message(), "schritt 2: a fehlt");
}

TEST(Error, FreeTextWithCause) {
  Error e("Datenverzeichnis /x: zugriff verweigert", Error(ErrA));
  EXPECT_EQ(e.Message(), "Datenverzeichnis /x: zugriff verweigert");
  EXPECT_TRUE(e.Is(ErrA));
}

TEST(Error, JoinFindsEveryPart) {
  Error j = Error::Join({Error("port 25: belegt"), Error::Wrap("port 587", ErrB)});
  EXPECT_EQ(j.Message(), "port 25: belegt\nport 587: a fehlt");
  EXPECT_TRUE(j.Is(ErrB));
  EXPECT_FALSE(j.Is(ErrA));
}

TEST(Error, DetailFoundThroughCauseChain) {
  // The detail sits on the inner error, so As on the outer one must walk down the cause chain to
  // reach it.
  Error inner = Error("550 abgelehnt").WithDetail(std::make_shared<Permanent>(550));
  Error outer = Error::Wrap("zustellen", inner);
  const auto* p = outer.As<Permanent>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->code, 550);
  EXPECT_EQ(Error("x").As<Permanent>(), nullptr);
}

TEST(Error, ResultCarriesValueOrError) {
  auto f = [](bool ok) -> Result<int> {
    // Fail builds the error branch of Result, while a plain value converts to the success branch.
    if (!ok) return Fail(ErrA);
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  ASSERT_FALSE(f(false).has_value());
  EXPECT_TRUE(f(false).error().Is(ErrA));
}

}  // namespace
}  // namespace pw
