/*
 * Checks how upstream::Error turns into text and how Classify recovers it from a pw::Error. The
 * text rule tried here is that an explicit Message wins, then the cause's message, then a fallback
 * naming the HTTP status. Classify must find the error record under several Wrap layers, keep all
 * its fields and its cause, and treat an error that carries no record as temporary. The Permanent
 * and Temporary helpers must produce errors that classify accordingly.
 */
#include "upstream/upstream.h"

#include <gtest/gtest.h>

#include "base/context.h"

namespace pw::upstream {
namespace {

TEST(UpstreamError, TextRule) {
  struct Case {
    std::string message;
    std::optional<pw::Error> cause;
    int status;
    std::string want;
  };
  // Each row hits one step of the fallback: message over cause, cause when the message is empty,
  // status text when both are absent.
  const Case cases[] = {
      {"Postfach voll", pw::Error("cause"), 507, "Postfach voll"},
      {"", pw::Error("connection reset by peer"), 0, "connection reset by peer"},
      {"", std::nullopt, 503, "Fehler beim Versand (HTTP 503)"},
  };
  for (const auto& c : cases) {
    Error e;
    e.Message = c.message;
    e.Err = c.cause;
    e.Status = c.status;
    EXPECT_EQ(e.Text(), c.want);
    // ToError must carry the same text, so the message survives conversion to pw::Error.
    EXPECT_EQ(e.ToError().Message(), c.want);
  }
}

TEST(UpstreamError, ClassifyFindsTheRecordAnywhereInTheChain) {
  Error perm;
  perm.Temporary = false;
  perm.Status = 550;
  perm.Code = "550 5.1.1";
  perm.RetryAfter = std::chrono::minutes(5);
  perm.RequestID = "req-1";
  perm.Message = "Empfänger unbekannt";
  perm.Err = pw::Error(ErrCanceled);

  // Two Wrap layers sit above the record, so Classify has to search the chain and not only the
  // outermost error.
  pw::Error wrapped = pw::Error::Wrap("Zustellung", pw::Error::Wrap("Versuch 2", perm.ToError()));
  Error got = Classify(wrapped);
  EXPECT_FALSE(got.Temporary);
  EXPECT_EQ(got.Status, 550);
  EXPECT_EQ(got.Code, "550 5.1.1");
  EXPECT_EQ(got.RetryAfter, std::chrono::minutes(5));
  EXPECT_EQ(got.RequestID, "req-1");
  EXPECT_EQ(got.Text(), "Empfänger unbekannt");
  // The cause stays testable through the classified error.
  EXPECT_TRUE(wrapped.Is(ErrCanceled));
  // ASSERT ends the test before an empty cause would be dereferenced.
  ASSERT_TRUE(got.Err);
  EXPECT_TRUE(got.Err->Is(ErrCanceled));
}

TEST(UpstreamError, UnclassifiedErrorsAreTemporary) {
  pw::Error plain = pw::Error::Wrap("read 10.0.0.1:25", pw::Error("connection reset by peer"));
  Error got = Classify(plain);
  EXPECT_TRUE(got.Temporary);
  // Without a record the text is the full wrapped message, prefix included.
  EXPECT_EQ(got.Text(), "read 10.0.0.1:25: connection reset by peer");
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(got.Err->Message(), plain.Message());

  EXPECT_TRUE(Classify(Temporary("x")).Temporary);
  EXPECT_FALSE(Classify(Permanent("x", pw::Error("y"))).Temporary);
  // Permanent keeps its text as the message and does not append the cause's text.
  EXPECT_EQ(Permanent("Text", pw::Error("Ursache")).Message(), "Text");
}

}  // namespace
}  // namespace pw::upstream
