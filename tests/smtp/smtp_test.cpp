/*
 * Tests the SMTP wire layer. LineReader splits command lines under a length limit, and DataReader
 * undoes dot-stuffing of a DATA body read through a BufferedReader, leaving whatever follows the
 * end marker in that buffer. DotWriter stuffs outgoing text, and Reply and the Base64 helpers
 * format and parse what travels on the wire. Most reader tests give StringReader several step
 * values, so line ends and markers fall across read calls. They then check that the stream after
 * the tested part is still in step.
 */
#include <gtest/gtest.h>

#include <random>

#include "base/text.h"
#include "smtp/base64.h"
#include "smtp/data.h"
#include "smtp/io.h"
#include "smtp/reply.h"

namespace pw::smtp {

// Lets gtest print a Reply in failure messages as its quoted wire form, so CR, LF and multi-line
// replies stay readable.
void PrintTo(const Reply& r, std::ostream* os) {
  *os << Quote(r.Format());
}

namespace {

// Collects every write in out and counts the calls in writes, so a test can check both the wire
// form and whether bytes were passed on before Close.
class StringWriter final : public Writer {
 public:
  Result<> Write(std::string_view d) override {
    out += d;
    ++writes;
    return Ok();
  }
  std::string out;
  int writes = 0;
};

// Reads until the reader returns 0 bytes or fails. On failure it stores the error in err when one
// is given, and still returns what was read so far, so tests can check partial data and the error
// separately.
std::string ReadAll(Reader& r, Result<>* err = nullptr) {
  std::string out;
  char buf[7];  // small on purpose: pieces are handed out across calls
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n) {
      if (err != nullptr) *err = Fail(n.error());
      return out;
    }
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(LineReader, LinesLimitsAndEnd) {
  for (size_t step : {size_t{1}, size_t{3}, size_t{1000}}) {
    SCOPED_TRACE(step);
    std::string longLine(40, 'x');
    // The 40-byte line is over the limit of 10. The 10 y's sit exactly at it, and the trailing
    // "partial" has no line end at all.
    const std::string wire =
        "EHLO a\r\nNOOP\n" + longLine + "\r\nRSET\r\n" + std::string(10, 'y') + "\r\nQUIT\r\npartial";
    StringReader src(wire, step);
    LineReader in(src, 10, 16);
    EXPECT_EQ(*in.ReadLine(), "EHLO a");
    EXPECT_EQ(*in.ReadLine(), "NOOP");  // bare LF
    auto tooLong = in.ReadLine();
    ASSERT_FALSE(tooLong);
    EXPECT_TRUE(tooLong.error().Is(ErrLineTooLong));
    // ErrLineTooLong must not leave the rest of the over-long line behind, or it would come back
    // as the next line instead of RSET.
    EXPECT_EQ(*in.ReadLine(), "RSET");                // the reader is back in step
    EXPECT_EQ(*in.ReadLine(), std::string(10, 'y'));  // exactly the limit
    EXPECT_EQ(*in.ReadLine(), "QUIT");
    auto end = in.ReadLine();
    ASSERT_FALSE(end);
    // The unterminated "partial" is never handed out as a line; the stream end shows as ErrEOF.
    EXPECT_TRUE(end.error().Is(ErrEOF));
  }
}

// Both lines arrive in one read. Discard must drop the buffered MAIL line, so the next ReadLine
// sees only the end of the source.
TEST(LineReader, DiscardForgetsReadAhead) {
  StringReader src("STARTTLS\r\nMAIL FROM:<evil@x>\r\n");
  LineReader in(src, 100);
  EXPECT_EQ(*in.ReadLine(), "STARTTLS");
  in.Discard();
  EXPECT_TRUE(in.ReadLine().error().Is(ErrEOF));
}

// rest is what must still be in the BufferedReader after the end marker, i.e. the next commands of
// the conversation.
struct DataCase {
  std::string name, wire, message, rest;
};

// Each case runs with steps 1, 2 and 4096 over a 16-byte buffer, so CR, LF and the marker are
// split across reads. For example, "..\r\n" comes out as ".\r\n", a bare LF becomes CRLF while a
// lone CR stays data, and "a.\r\n" does not end the body because its dot is not at a line start.
TEST(DataReader, UnstuffsNormalisesAndStopsAtTheMarker) {
  const std::vector<DataCase> cases = {
      {"plain", "Subject: x\r\n\r\nbody\r\n.\r\nQUIT\r\n", "Subject: x\r\n\r\nbody\r\n", "QUIT\r\n"},
      {"empty", ".\r\n", "", ""},
      {"dots", "..\r\n...x\r\n.y\r\n a.\r\n.\r\n", ".\r\n..x\r\ny\r\n a.\r\n", ""},
      {"bare LF everywhere", "a\nb\r\n\n.\nNOOP\n", "a\r\nb\r\n\r\n", "NOOP\n"},
      {"lone CR is data", "a\rb\r\n.\r\n", "a\rb\r\n", ""},
      {"dot-CR-LF inside a line", "x.\r\n\r\n.\r\n", "x.\r\n\r\n", ""},
      {"marker needs a line start", "a.\r\n.\r\n", "a.\r\n", ""},
      {"binary", std::string("\0\xff\x80\r\n", 5) + ".\r\n", std::string("\0\xff\x80\r\n", 5), ""},
  };
  for (const auto& c : cases) {
    for (size_t step : {size_t{1}, size_t{2}, size_t{4096}}) {
      SCOPED_TRACE(c.name + " step " + std::to_string(step));
      StringReader src(c.wire, step);
      BufferedReader buf(src, 16);
      DataReader data(buf, -1);
      Result<> err = Ok();
      EXPECT_EQ(ReadAll(data, &err), c.message);
      EXPECT_TRUE(err);
      // Count is the size after unstuffing, not the number of wire bytes read.
      EXPECT_EQ(data.Count(), static_cast<int64_t>(c.message.size()));
      EXPECT_EQ(ReadAll(buf), c.rest);
    }
  }
}

TEST(DataReader, LongLinesCRLFSplitAcrossPieces) {
  // A 64 KiB piece boundary right between CR and LF must not add a CR.
  std::string line(65535, 'a');
  // The second line ends in a bare LF, which must also come out as CRLF.
  std::string wire = line + "\r\n" + line + "\n.\r\n";
  StringReader src(wire);
  BufferedReader buf(src);
  DataReader data(buf, -1);
  EXPECT_EQ(ReadAll(data), line + "\r\n" + line + "\r\n");
}

// The message is 12 bytes, so a limit of 12 passes while 11 and 0 fail with ErrMessageTooLarge. In
// both cases Drain must consume everything up to and including the marker, leaving QUIT next in
// the buffer.
TEST(DataReader, ByteLimit) {
  std::string msg = "0123456789\r\n";  // 12 bytes
  for (auto [limit, fits] : std::vector<std::pair<int64_t, bool>>{{12, true}, {11, false}, {0, false}}) {
    SCOPED_TRACE(limit);
    std::string wire = msg + ".\r\nQUIT\r\n";
    StringReader src(wire);
    BufferedReader buf(src);
    DataReader data(buf, limit);
    Result<> err = Ok();
    std::string got = ReadAll(data, &err);
    EXPECT_EQ(bool(err), fits);
    EXPECT_EQ(data.TooLarge(), !fits);
    if (fits) {
      EXPECT_EQ(got, msg);
    } else {
      EXPECT_TRUE(err.error().Is(ErrMessageTooLarge));
      EXPECT_TRUE(data.Read(nullptr, 1).error().Is(ErrMessageTooLarge));  // stays failed
    }
    ASSERT_TRUE(data.Drain());
    EXPECT_EQ(ReadAll(buf), "QUIT\r\n");  // the conversation can go on
  }
}

// The three wires end after a full line, in mid-line, and after a dot with no line end, so none
// holds a complete marker. Reading fails with ErrEOF, ConnError is set, and Drain fails because
// there is no marker to skip to.
TEST(DataReader, ConnectionEndsInsideTheData) {
  for (std::string wire : {"abc\r\n", "abc", "abc\r\n."}) {
    SCOPED_TRACE(wire);
    StringReader src(wire);
    BufferedReader buf(src);
    DataReader data(buf, -1);
    Result<> err = Ok();
    ReadAll(data, &err);
    ASSERT_FALSE(err);
    EXPECT_TRUE(err.error().Is(ErrEOF));
    ASSERT_TRUE(data.ConnError());
    EXPECT_FALSE(data.Drain());
  }
}

// Expected wire forms double a leading dot, turn a bare LF or lone CR into CRLF, add a missing
// final line end, and append ".\r\n". An empty message yields only the marker.
TEST(DotWriter, StuffsNormalisesAndEnds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ".\r\n"},
      {"a\r\n", "a\r\n.\r\n"},
      {"a", "a\r\n.\r\n"},
      {".\r\n.a\n..\r\n", "..\r\n..a\r\n...\r\n.\r\n"},
      {"a\nb\rc\r", "a\r\nb\r\nc\r\n.\r\n"},  // no bare LF or lone CR reaches the wire
      {"x\r\n.\r\ny", "x\r\n..\r\ny\r\n.\r\n"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    // Byte by byte and in one go must give the same wire form.
    for (bool bytewise : {false, true}) {
      StringWriter out;
      DotWriter w(out);
      if (bytewise) {
        for (char c : in) ASSERT_TRUE(w.Write(std::string_view(&c, 1)));
      } else {
        ASSERT_TRUE(w.Write(in));
      }
      ASSERT_TRUE(w.Close());
      EXPECT_EQ(out.out, want);
    }
  }
}

TEST(DotWriter, RoundTripThroughTheReader) {
  // The fixed seed keeps the 200 random messages (0 to 199 bytes each over ".\r\nab") the same on
  // every run.
  std::mt19937 rng(7);
  const std::string alphabet = ".\r\nab";
  for (int round = 0; round < 200; ++round) {
    std::string msg;
    int len = static_cast<int>(rng() % 200);
    for (int i = 0; i < len; ++i) msg += alphabet[rng() % alphabet.size()];
    StringWriter wire;
    DotWriter w(wire);
    ASSERT_TRUE(w.Write(msg));
    ASSERT_TRUE(w.Close());
    StringReader src(wire.out);
    BufferedReader buf(src);
    DataReader r(buf, -1);
    std::string back = ReadAll(r);
    // What comes back is the message with every line end made CRLF.
    std::string canon;
    for (size_t i = 0; i < msg.size(); ++i) {
      // A CR followed by LF is skipped, so the LF alone yields the one CRLF. For example, "a\r\rb"
      // becomes "a\r\n\r\nb\r\n" once the final line end is added below.
      if (msg[i] == '\r' && i + 1 < msg.size() && msg[i + 1] == '\n') continue;
      canon += (msg[i] == '\r' || msg[i] == '\n') ? std::string("\r\n") : std::string(1, msg[i]);
    }
    // Matches DotWriter adding a line end to a non-empty last line; an empty message stays empty.
    if (!canon.empty() && !HasSuffix(canon, "\r\n")) canon += "\r\n";
    ASSERT_EQ(back, canon) << Quote(msg);
    EXPECT_EQ(ReadAll(buf), "");
  }
}

TEST(DotWriter, StreamsInBoundedPieces) {
  StringWriter out;
  DotWriter w(out);
  std::string chunk(4096, 'x');
  chunk += "\n";
  // 100 chunks of 4097 bytes give 409,700 bytes in all. At least five writes before Close show
  // that DotWriter does not keep it all until the end.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(w.Write(chunk));
  EXPECT_GE(out.writes, 5);  // written along the way, not at Close
  ASSERT_TRUE(w.Close());
}

// An empty enhanced code is left out. Text split on LF or CRLF becomes "code-" continuation lines,
// with a space only on the last one, and empty text still gives "334 \r\n". ReplyError's message
// is the reply line without CRLF, and AsReply finds the Reply even through Error::Wrap but returns
// null for a plain Error.
TEST(Reply, FormatAndSummary) {
  EXPECT_EQ((Reply{250, {2, 1, 0}, "OK"}).Format(), "250 2.1.0 OK\r\n");
  EXPECT_EQ((Reply{220, {}, "mx ESMTP Service Ready"}).Format(), "220 mx ESMTP Service Ready\r\n");
  EXPECT_EQ((Reply{250, {}, "mx\nPIPELINING\nSIZE 10"}).Format(), "250-mx\r\n250-PIPELINING\r\n250 SIZE 10\r\n");
  EXPECT_EQ((Reply{451, {4, 3, 0}, "a\r\nb"}).Format(), "451-4.3.0 a\r\n451 4.3.0 b\r\n");
  EXPECT_EQ((Reply{334, {}, ""}).Format(), "334 \r\n");
  Error e = ReplyError(535, {5, 7, 8}, "Authentication failed");
  EXPECT_EQ(e.Message(), "535 5.7.8 Authentication failed");
  Error wrapped = Error::Wrap("Anmeldung", e);
  ASSERT_NE(AsReply(wrapped), nullptr);
  EXPECT_EQ(AsReply(wrapped)->code, 535);
  EXPECT_EQ(AsReply(Error("x")), nullptr);
}

// ReadReply must turn Format's continuation lines back into the same Reply. A 421 continuation
// followed by 250 fails, and so does 999. SplitEnhanced keeps the text whole for a four-digit
// part, gives an empty code for class 3, and accepts a bare code with no text.
TEST(Reply, ReadReplyParsesWhatFormatWrites) {
  Reply multi{250, {2, 0, 0}, "first\nsecond\nthird"};
  std::string wire = multi.Format() + "550 5.1.1 unknown user\r\n354 go ahead\r\n421-a\r\n250 b\r\n999 x\r\n";
  StringReader src(wire);
  LineReader in(src, 1000);
  EXPECT_EQ(*ReadReply(in), multi);
  EXPECT_EQ(*ReadReply(in), (Reply{550, {5, 1, 1}, "unknown user"}));
  EXPECT_EQ(*ReadReply(in), (Reply{354, {}, "go ahead"}));
  EXPECT_FALSE(ReadReply(in));  // codes differ between lines
  EXPECT_FALSE(ReadReply(in));  // not a reply code
  EXPECT_EQ(SplitEnhanced("5.7.1000 x").rest, "5.7.1000 x");
  EXPECT_EQ(SplitEnhanced("3.1.1 x").enhanced, EnhancedCode{});
  EXPECT_EQ(SplitEnhanced("4.7.0").enhanced, (EnhancedCode{4, 7, 0}));
}

// Covers no padding, one and two padding characters, NUL and high bytes. Decoding accepts missing
// padding, but every listed malformed input must fail, from a stray character or space to wrong or
// excess padding.
TEST(Base64, EncodeDecode) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {std::string("\0user\0pass", 10), "AHVzZXIAcGFzcw=="},
      {"\xff\xfe", "//4="},
  };
  for (const auto& [plain, enc] : cases) {
    EXPECT_EQ(Base64Encode(plain), enc);
    EXPECT_EQ(*Base64Decode(enc), plain);
  }
  EXPECT_EQ(*Base64Decode("Zm8"), "fo");  // padding may be left off
  for (std::string bad : {"Zm9v!", "Zg=", "Z", "Zm 9v", "Zh==", "=", "Zm9v===="}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace pw::smtp
