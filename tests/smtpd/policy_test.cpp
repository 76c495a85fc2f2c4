/*
 * Table-driven checks of the sender-policy helpers. CheckSender runs against one device per sender
 * mode with a fixed allowed address, and both its ok flag and its exact reason text are compared.
 * Size formatting, name sanitizing and domain extraction are pinned by direct examples.
 * limitReader is drained in 300-byte chunks to show that it passes through at most one byte beyond
 * its limit and flags that overflow.
 */
#include "smtpd/policy.h"

#include <gtest/gtest.h>

#include "base/io.h"

namespace pw::smtpd {
namespace {

// The allowed sender is in mixed case, so the cases show that matching ignores case and that the
// reason repeats the allowed address in lower case.
model::Device Dev(std::string_view mode) {
  model::Device d;
  d.Name = "Scanner";
  d.AllowedSender = "Scan@Firma.example";
  d.SenderMode = std::string(mode);
  return d;
}

TEST(Policy, CheckSenderByMode) {
  struct Case {
    const char* mode;
    const char* address;
    bool ok;
    const char* reason;
  } cases[] = {
      {"strict", "scan@firma.example", true, ""},
      {"strict", " SCAN@firma.EXAMPLE ", true, ""},
      {"strict", "other@fremd.example", false,
       R"(Absender "other@fremd.example" ist für Gerät "Scanner" nicht erlaubt (erlaubt: scan@firma.example))"},
      {"strict", "", false, R"(Absender "<>" ist für Gerät "Scanner" nicht erlaubt (erlaubt: scan@firma.example))"},
      {"domain", "kollege@firma.example", false,
       R"(Absender "kollege@firma.example" ist für Gerät "Scanner" nicht erlaubt: Adressen aus firma.example müssen scan@firma.example sein)"},
      {"domain", "kollege@FIRMA.example", false,
       R"(Absender "kollege@firma.example" ist für Gerät "Scanner" nicht erlaubt: Adressen aus firma.example müssen scan@firma.example sein)"},
      {"domain", "jemand@fremd.example", true, ""},
      {"domain", "", true, ""},
      {"domain", "ohne-at", true, ""},
      {"rewrite", "kollege@firma.example", true, ""},
      {"keep", "kollege@firma.example", true, ""},
  };
  // All cases share one pair of assertions, so each failure names its mode and address.
  for (const auto& c : cases) {
    SenderCheck r = CheckSender(Dev(c.mode), c.address);
    EXPECT_EQ(r.ok, c.ok) << c.mode << " " << c.address;
    EXPECT_EQ(r.reason, c.reason) << c.mode << " " << c.address;
  }
}

TEST(Policy, TextRules) {
  struct Size {
    int64_t n;
    const char* want;
  } sizes[] = {{0, "0 Bytes"},       {1023, "1023 Bytes"}, {1024, "1 KB"},      {1536, "2 KB"},
               {1048575, "1024 KB"}, {1048576, "1.0 MB"},  {2000000, "1.9 MB"}, {26214400, "25.0 MB"}};
  // The switch points: up to 1023 the size stays in bytes, KB is rounded (1536 gives 2, 1048575
  // gives 1024), and from 1048576 MB is shown with one decimal (2000000 / 1048576 ≈ 1.907 gives
  // 1.9).
  for (const auto& s : sizes) EXPECT_EQ(humanSize(s.n), s.want) << s.n;

  EXPECT_EQ(sanitize("printer (lobby);"), "printerlobby");
  EXPECT_EQ(sanitize("   "), "unknown");
  // Non-ASCII bytes and control characters are dropped, as are the brackets and semicolon in the
  // first case; an all-blank name becomes "unknown", and the result is cut to 100 characters.
  EXPECT_EQ(sanitize("drücker\x01\x7f"), "drcker");
  EXPECT_EQ(sanitize(std::string(150, 'a')), std::string(100, 'a'));
  EXPECT_EQ(domainOf("a@B.Example"), "b.example");
  // With several @ the domain is whatever follows the last one, lower-cased; without @ it is
  // empty.
  EXPECT_EQ(domainOf("a@b@c.example"), "c.example");
  EXPECT_EQ(domainOf("ohne"), "");
}

TEST(Policy, LimitReaderTakesAtMostOneByteMore) {
  // With extra 0 the source holds exactly the limit and nothing is exceeded; with 1 or 5000 the
  // reader hands over 1001 bytes, then reports end, and exceeded() tells the caller the input was
  // larger.
  for (int64_t extra : {0, 1, 5000}) {
    std::string data(1000 + extra, 'x');
    StringReader src(data);
    limitReader lim(src, 1000);
    char buf[300];
    int64_t total = 0;
    for (;;) {
      auto n = lim.Read(buf, sizeof buf);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      total += static_cast<int64_t>(*n);
    }
    EXPECT_EQ(total, std::min<int64_t>(1001, 1000 + extra));
    EXPECT_EQ(lim.exceeded(), extra > 0);
  }
  // A limit at the top of the range reads everything (UBSan checks the sum).
  StringReader src("abc");
  limitReader lim(src, INT64_MAX);
  char buf[8];
  auto n = lim.Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  EXPECT_FALSE(lim.exceeded());
}

}  // namespace
}  // namespace pw::smtpd
