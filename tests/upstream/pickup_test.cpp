/*
 * Tests the pickup sender, which writes each message as a file into a folder instead of sending
 * it. The file name is built from the clock's time and the message number. The file holds two
 * envelope header lines followed by the message bytes unchanged, and missing parent folders are
 * created with owner-only permissions. Every failure is classified as temporary and leaves no file
 * behind.
 */
#include "upstream/pickup/pickup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/text.h"
#include "platform/files.h"
#include "support/tempdir.h"
#include "upstream_fixture.h"

namespace pw::upstream::pickup {
namespace {

namespace fs = std::filesystem;
using pw::testing::TempDir;

TEST(Pickup, FileNames) {
  // At 14:05:09.999 the milliseconds are dropped rather than rounded, so the name shows T140509Z.
  TimePoint t = std::chrono::sys_days(std::chrono::year(2025) / 3 / 1) + std::chrono::hours(14) +
                std::chrono::minutes(5) + std::chrono::seconds(9) + std::chrono::milliseconds(999);
  // The number is zero-padded to six digits. 1234567 already has seven, so it is printed in full,
  // and 0 becomes 000000.
  EXPECT_EQ(FileName(t, 42), "20250301T140509Z-000042.eml");
  EXPECT_EQ(FileName(t, 1234567), "20250301T140509Z-1234567.eml");
  EXPECT_EQ(FileName(t, 0), "20250301T140509Z-000000.eml");
}

TEST(Pickup, WritesEnvelopeLinesAndTheMessageUnchanged) {
  TempDir tmp;
  // The leading dot and the non-ASCII line check that the body is copied as is, with no
  // dot-stuffing and no re-encoding.
  const std::string body = "Subject: Test\r\nFrom: a@b.de\r\n\r\n.Zeile mit Punkt\r\nÄrger\r\n";
  ManualClock clock(std::chrono::sys_days(std::chrono::year(2025) / 3 / 1) + std::chrono::hours(14));
  const std::string dir = tmp / "nicht/da/pickup";  // missing parents are created
  Sender s(dir, clock);
  EXPECT_EQ(s.Name(), "pickup");

  auto r = s.Send(Context(), testing::MemoryMessage(42, "scanner@firma.de", {"a@x.de", "b@y.de"}, body));
  ASSERT_TRUE(r) << r.error().Message();
  // The manual clock stands at 14:00:00 and the message number is 42, so the file is named
  // 20250301T140000Z-000042.eml, and the RequestID is that name prefixed with "pickup:".
  EXPECT_EQ(r->RequestID, "pickup:20250301T140000Z-000042.eml");
  auto content = platform::ReadFile(dir + "/20250301T140000Z-000042.eml");
  ASSERT_TRUE(content);
  // Recipients are joined with ", " on a single envelope line, and the body follows directly after
  // the two CRLF-terminated lines.
  EXPECT_EQ(*content,
            "X-Postwerft-Envelope-From: scanner@firma.de\r\nX-Postwerft-Envelope-To: a@x.de, b@y.de\r\n" + body);
  // Only the final file: no temporary left over; owner-only permissions.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  // Masking with perms::all ignores special bits, so only the rwx bits of owner, group and others
  // are compared.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir + "/20250301T140000Z-000042.eml").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Pickup, FailuresAreTemporaryAndLeaveNothingBehind) {
  TempDir tmp;
  // A plain file at tmp/datei makes creating any folder beneath it fail.
  ASSERT_TRUE(platform::WriteFileSynced(tmp / "datei", "x", 0600));

  // The target is a file, so the folder cannot be made.
  Sender blocked(tmp / "datei/pickup");
  auto r = blocked.Send(Context(), testing::MemoryMessage(1, "a@b.de", {"c@d.de"}, "x"));
  ASSERT_FALSE(r);
  Error e = Classify(r.error());
  EXPECT_TRUE(e.Temporary);
  // Only the prefix is checked, because the text of the failed mkdir follows it.
  EXPECT_TRUE(HasPrefix(e.Text(), "Pickup-Ordner nicht beschreibbar: mkdir ")) << e.Text();

  // A spool file that vanished: the system's text, temporary, nothing written.
  Sender s(tmp / "pickup");
  upstream::Message gone = testing::MemoryMessage(2, "a@b.de", {"c@d.de"}, "");
  // Opening the message fails here, so the pickup sender reports the system's text unchanged and
  // classifies it as temporary.
  gone.Open = [] { return testing::OpenFile("/nonexistent/queue/abc.eml"); };
  auto missing = s.Send(Context(), gone);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Classify(missing.error()).Temporary);
  EXPECT_EQ(missing.error().Message(), "open /nonexistent/queue/abc.eml: no such file or directory");
  EXPECT_TRUE(fs::is_empty(tmp / "pickup"));

  // A read failure in the middle of the copy removes the partial file.
  upstream::Message broken = testing::MemoryMessage(3, "a@b.de", {"c@d.de"}, "");
  // The reader delivers "Header\r\n" and then fails, so a partial file exists at the moment of the
  // failure.
  broken.Open = [] { return testing::FailingReader("Header\r\n", "read: input/output error"); };
  auto cut = s.Send(Context(), broken);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(Classify(cut.error()).Temporary);
  EXPECT_EQ(Classify(cut.error()).Text(), "read: input/output error");
  EXPECT_TRUE(fs::is_empty(tmp / "pickup"));
}

}  // namespace
}  // namespace pw::upstream::pickup
