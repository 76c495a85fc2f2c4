/*
 * Checks how a mail header block is read and rewritten. ReadHeader consumes from a BufferedReader
 * exactly up to and including the empty line, and the Read helper then drains what is left to
 * prove that the body is untouched. Header keeps each field's original bytes, and serves Subject
 * and From decoded, and Count without regard to letter case. Rewrite replaces a foreign author,
 * can keep that author as Reply-To, drops some fields, adds missing standard ones and a folded
 * Received line. It runs against a manual clock so that Date and Message-Id are predictable.
 */
#include "mimeutil/header.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/text.h"

namespace pw::mimeutil {
namespace {

using namespace std::string_literals;

struct Parsed {
  Result<Header> header;
  std::string rest;  // what the reader still holds after the header
};

// A small bufSize forces lines to span buffer refills. Draining the same BufferedReader after
// ReadHeader shows exactly which bytes the header left for the body. Draining stops at the first
// read error or zero-byte read.
Parsed Read(std::string_view input, size_t bufSize = 65536) {
  StringReader src(input);
  BufferedReader br(src, bufSize);
  Parsed p{ReadHeader(br), {}};
  char buf[4096];
  for (;;) {
    auto n = br.Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    p.rest.append(buf, *n);
  }
  return p;
}

// Records a failure without aborting and returns an empty Header, so a table loop reports every
// case instead of stopping at the first.
Header MustRead(std::string_view input) {
  auto p = Read(input);
  if (!p.header) ADD_FAILURE() << p.header.error().Message();
  return p.header.value_or(Header());
}

// Field names in stored order, as written, not normalised.
std::vector<std::string> Names(const Header& h) {
  std::vector<std::string> out;
  for (const auto& f : h.Fields()) out.push_back(f.name);
  return out;
}

TEST(ReadHeader, StopsAtTheEmptyLineAndKeepsTheBytes) {
  struct Case {
    std::string in;
    std::vector<std::string> names;
    std::string block;  // Bytes() of the unchanged header
    std::string rest;
  } cases[] = {
      {"From: a@x.example\r\nSubject: Hallo\r\n\tWelt\r\n\r\nText\r\n.Zeile\r\n",
       {"From", "Subject"},
       "From: a@x.example\r\nSubject: Hallo\r\n\tWelt\r\n\r\n",
       "Text\r\n.Zeile\r\n"},
      // Bare LF line ends are kept as they came.
      {"From: a@x.example\nSubject: x\n\nText\n", {"From", "Subject"}, "From: a@x.example\nSubject: x\n\n", "Text\n"},
      // No header at all: the body starts after the empty line.
      {"\r\nNur Text\r\n", {}, "\r\n", "Nur Text\r\n"},
      // Header only, the stream ends without the empty line.
      {"Subject: ohne Text\r\n", {"Subject"}, "Subject: ohne Text\r\n\r\n", ""},
      // Cut off in the middle of the last line: it still ends as a line.
      {"Subject: abgeschnitten", {"Subject"}, "Subject: abgeschnitten\r\n\r\n", ""},
      {"", {}, "\r\n", ""},
      // Obsolete blanks before the colon; empty values; 8-bit and NUL bytes in values.
      {"Subject : alt\r\nX-Leer:\r\nX-Bin: \xff\x00\x01\r\n\r\n"s,
       {"Subject", "X-Leer", "X-Bin"},
       "Subject : alt\r\nX-Leer:\r\nX-Bin: \xff\x00\x01\r\n\r\n"s,
       ""},
      // The body may itself look like header fields or a second empty line.
      {"A: 1\r\n\r\nB: 2\r\n\r\n", {"A"}, "A: 1\r\n\r\n", "B: 2\r\n\r\n"},
  };
  // A 16-byte buffer is shorter than most lines here, so line and field assembly across refills is
  // exercised. The large buffer holds each input whole.
  for (size_t bufSize : {size_t{16}, size_t{65536}}) {
    for (const auto& c : cases) {
      auto p = Read(c.in, bufSize);
      ASSERT_TRUE(p.header) << Quote(c.in) << ": " << p.header.error().Message();
      EXPECT_EQ(Names(*p.header), c.names) << Quote(c.in);
      EXPECT_EQ(p.header->Bytes(), c.block) << Quote(c.in);
      EXPECT_EQ(p.rest, c.rest) << Quote(c.in);
    }
  }
}

TEST(ReadHeader, MalformedAndOversizedInputIsAnError) {
  struct Case {
    std::string in;
    std::string reason;  // after "Kopfzeilen der Nachricht nicht lesbar: "
  } cases[] = {
      {" fortgesetzt\r\nSubject: x\r\n\r\n", "Fortsetzungszeile vor dem ersten Feld"},
      {"Hallo Welt, das ist Text\r\n\r\n", "ungültige Kopfzeile \"Hallo Welt, das ist Text\""},
      {"Subject: x\r\nkein Feld\r\n\r\n", "ungültige Kopfzeile \"kein Feld\""},
      {": ohne Namen\r\n\r\n", "ungültige Kopfzeile \": ohne Namen\""},
      {"Bad Name: x\r\n\r\n", "ungültige Kopfzeile \"Bad Name: x\""},
      {"\x00\x01\x02: x\r\n"s, "ungültige Kopfzeile \"\\x00\\x01\\x02: x\""},
      {"Betr\xc3\xa4"
       "ff: x\r\n",
       "ungültige Kopfzeile \"Betr\xc3\xa4"
       "ff: x\""},
      {"\r", "ungültige Kopfzeile \"\""},
      {"X: " + std::string(MaxHeaderBytes, 'a') + "\r\n\r\n", "Kopfbereich länger als 1048576 Bytes"},
      {"X: y\r\n\t" + std::string(MaxHeaderBytes, 'a') + "\r\n\r\n", "Kopfbereich länger als 1048576 Bytes"},
  };
  // The input is cut to 80 bytes in the message because two cases exceed a mebibyte.
  for (const auto& c : cases) {
    auto p = Read(c.in);
    ASSERT_FALSE(p.header) << Quote(c.in.substr(0, 80));
    EXPECT_EQ(p.header.error().Message(), "Kopfzeilen der Nachricht nicht lesbar: " + c.reason);
  }

  std::string many;
  // Exactly MaxHeaderFields fields must pass; one more must fail with the field-count error.
  for (size_t i = 0; i < MaxHeaderFields; ++i) many += "Received: x\r\n";
  EXPECT_TRUE(Read(many + "\r\n").header);
  auto p = Read(many + "Received: x\r\n\r\n");
  ASSERT_FALSE(p.header);
  EXPECT_EQ(p.header.error().Message(), "Kopfzeilen der Nachricht nicht lesbar: mehr als 10000 Kopffelder");

  // The whole block, empty line included, may be exactly the maximum.
  std::string exact = "X: " + std::string(MaxHeaderBytes - 7, 'a') + "\r\n\r\n";
  ASSERT_EQ(exact.size(), MaxHeaderBytes);
  EXPECT_TRUE(Read(exact).header);
}

TEST(ReadHeader, AFailingStreamIsReportedWithItsCause) {
  // The first read returns a partial header and every later read fails. ReadHeader must pass on
  // the stream's own cause after its prefix rather than treat the stream as ended.
  struct Breaking : Reader {
    int calls = 0;
    Result<size_t> Read(char* buf, size_t n) override {
      if (calls++ > 0) return Fail("Verbindung abgebrochen");
      std::string_view part = "Subject: x\r\nFrom: a@";
      size_t k = std::min(n, part.size());
      part.copy(buf, k);
      return k;
    }
  } src;
  BufferedReader br(src);
  auto h = ReadHeader(br);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Message(), "Kopfzeilen der Nachricht nicht lesbar: Verbindung abgebrochen");
}

TEST(Header, SubjectDecodesEncodedWords) {
  struct Case {
    std::string header;
    std::string subject;
  } cases[] = {
      {"Subject: Scan vom Drucker\r\n", "Scan vom Drucker"},
      {"Subject: =?ISO-8859-1?Q?Gr=FC=DFe_aus_K=F6ln?=\r\n", "Grüße aus Köln"},
      {"Subject: =?UTF-8?B?U2NhbiB2b20gRHJ1Y2tlciDigJMgQsO8cm8=?=\r\n", "Scan vom Drucker – Büro"},
      {"Subject: =?windows-1252?Q?Rechnung_=80_12,50?=\r\n", "Rechnung € 12,50"},
      {"Subject: =?KOI8-R?B?8NLJ18XU?=\r\n", "Привет"},
      {"Subject: =?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?=\r\n", "日本語"},
      {"Subject: =?utf-8?q?USV_Alarm:?= Netzausfall =?utf-8?q?=C3=BCberbr=C3=BCckt?=\r\n",
       "USV Alarm: Netzausfall überbrückt"},
      // Two encoded words folded onto two lines join without the blank.
      {"Subject: =?UTF-8?Q?Stra=C3=9Fe?=\r\n =?UTF-8?Q?nbahn?=\r\n", "Straßenbahn"},
      {"Subject: Folded\r\n  plain\r\n", "Folded  plain"},
      {"Subject: Roh M\xc3\xbcnchen\r\n", "Roh München"},
      {"Subject: Erster\r\nSubject: Zweiter\r\n", "Erster"},
      {"subject: klein\r\n", "klein"},
      {"Subject:\r\n", ""},
      {"X-Other: x\r\n", ""},
      {"Subject: mit \x00 NUL\r\n"s, "mit \x00 NUL"s},  // not decodable: the raw value
  };
  // Each case gets the closing empty line appended, so the header block is complete.
  for (const auto& c : cases) EXPECT_EQ(MustRead(c.header + "\r\n").Subject(), c.subject) << Quote(c.header);
}

TEST(Header, FromIsTheFirstReadableAuthor) {
  struct Case {
    std::string header;
    std::optional<Address> from;
  } cases[] = {
      {"From: scan@firma.example\r\n", Address{"", "scan@firma.example"}},
      {"From: \"Scanner Flur 2\" <Scan@Firma.Example>\r\n", Address{"Scanner Flur 2", "Scan@Firma.Example"}},
      {"From: =?ISO-8859-1?Q?M=FCller?= <m@firma.example>\r\n", Address{"Müller", "m@firma.example"}},
      {"From: Hans\r\n  <hans@firma.example>\r\n", Address{"Hans", "hans@firma.example"}},
      {"From: a@x.example, b@x.example\r\n", Address{"", "a@x.example"}},
      {"From: erster@x.example\r\nFrom: zweiter@x.example\r\n", Address{"", "erster@x.example"}},
      {"Subject: ohne Absender\r\n", std::nullopt},
      {"From:\r\n", std::nullopt},
      {"From: Drucker\r\n", std::nullopt},
      {"From: <kaputt\r\n", std::nullopt},
      {"From: kaputt>\r\n", std::nullopt},
      {"From: \"Name\" a@x.example>\r\n", std::nullopt},
      {"From: a@x.example <b@x.example>\r\n", std::nullopt},
      {"From: Name <a@x,example>\r\n", std::nullopt},
      {"From: <a@x.example> b@x.example\r\n", std::nullopt},
      {"From: Gruppe: x <a@x.example;b>\r\n", std::nullopt},
      {"From: Name (offener Kommentar <a@x.example>\r\n", std::nullopt},
      {"From: <@relay1.example,@relay2.example:a@x.example>\r\n", Address{"", "a@x.example"}},
      {"From: Team: a@x.example, \"B\" <b@x.example>;\r\n", Address{"", "a@x.example"}},
  };
  for (const auto& c : cases) {
    // The first From field that parses counts. When that field holds a list or a group, its first
    // mailbox counts. A route in angle brackets yields only the final address.
    auto got = MustRead(c.header + "\r\n").From();
    ASSERT_EQ(got.has_value(), c.from.has_value()) << Quote(c.header);
    if (got) {
      EXPECT_EQ(got->Name, c.from->Name) << Quote(c.header);
      EXPECT_EQ(got->Address, c.from->Address) << Quote(c.header);
    }
  }
}

TEST(Header, CountIgnoresLetterCase) {
  std::string in;
  // Even i from 0 to 24 gives 13 lowercase folded fields and odd i gives 12 others. With
  // "RECEIVED" that makes 26, while "X-Received" must not match "Received".
  for (int i = 0; i < 25; ++i) in += (i % 2 ? "Received: from a\r\n" : "received: from b\r\n\tby c\r\n");
  Header h = MustRead(in + "RECEIVED: x\r\nX-Received: no\r\n\r\n");
  EXPECT_EQ(h.Count("Received"), 26);
  EXPECT_EQ(h.Count("x-received"), 1);
  EXPECT_EQ(h.Count("Subject"), 0);
}

// A fixture that builds RewriteOptions from a manual clock, so the Received date, the Date field
// and the Message-Id time part all derive from one fixed instant.
class RewriteTest : public ::testing::Test {
 protected:
  ManualClock clock_{FromUnixMillis(1772716029000)};  // Thu, 05 Mar 2026 13:07:09 UTC
  // Author replaced by a fixed address, original kept as Reply-To, and a Received text ending in
  // the clock's date.
  RewriteOptions Options() {
    RewriteOptions o;
    o.From = "scan@firma.example";
    o.ReplyToOriginal = true;
    o.Received =
        "from drucker ([192.168.1.50]) by mx.firma.example (Postwerft) with ESMTPA; " + RFC5322Date(clock_.Now());
    o.Hostname = "mx.firma.example";
    o.clock = &clock_;
    return o;
  }
  // The full unfolded Received field as Rewrite is expected to emit it before folding.
  std::string Received() { return "Received: " + Options().Received; }
};

TEST_F(RewriteTest, ForeignAuthorIsReplacedAndKeptAsReplyTo) {
  const std::string original =
      "Return-Path: <bounce@extern.example>\r\n"
      "From: \"Max Muster\" <Max@Extern.Example>\r\n"
      "To: team@firma.example\r\n"
      "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\r\n"
      "\tmit Faltung\r\n"
      "Sender: drucker@extern.example\r\n"
      "Date: Wed, 04 Mar 2026 10:00:00 +0100\r\n"
      "Message-ID: <orig@extern.example>\r\n"
      "MIME-Version: 1.0\r\n"
      "Bcc: geheim@extern.example\r\n"
      "\r\n";
  Header h = MustRead(original);
  EXPECT_TRUE(h.Rewrite(Options()));
  const std::string rcvd = Received();
  // The expected Received field is folded at the last blank at or before index 78: the first line
  // ends before that blank and the continuation line starts with it. Return-Path, Sender and Bcc
  // are dropped. Reply-To and the new From, which keeps the display name, come before the
  // remaining fields in their original bytes.
  EXPECT_EQ(h.Bytes(), rcvd.substr(0, rcvd.rfind(' ', 78)) + "\r\n" + rcvd.substr(rcvd.rfind(' ', 78)) + "\r\n" +
                           "Reply-To: Max Muster <Max@Extern.Example>\r\n"
                           "From: Max Muster <scan@firma.example>\r\n"
                           "To: team@firma.example\r\n"
                           "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\r\n"
                           "\tmit Faltung\r\n"
                           "Date: Wed, 04 Mar 2026 10:00:00 +0100\r\n"
                           "Message-ID: <orig@extern.example>\r\n"
                           "MIME-Version: 1.0\r\n"
                           "\r\n");
}

TEST_F(RewriteTest, MissingStandardFieldsAreAddedInFixedOrder) {
  Header h = MustRead("To: a@x.example\nX-Custom:  raw  \n\n");
  auto o = Options();
  // With an empty Received text no Received field is added, which leaves only the generated
  // standard fields in front.
  o.Received.clear();
  EXPECT_TRUE(h.Rewrite(o));
  EXPECT_EQ(Names(h), (std::vector<std::string>{"Mime-Version", "Message-Id", "Date", "From", "To", "X-Custom"}));
  EXPECT_EQ(*h.Get("Mime-Version"), "1.0");
  EXPECT_EQ(*h.Get("Date"), RFC5322Date(clock_.Now()));
  EXPECT_EQ(*h.Get("From"), "scan@firma.example") << "no author, no display name, no Reply-To";
  EXPECT_EQ(h.Count("Reply-To"), 0);
  // The time part of the Message-Id is the clock in nanoseconds, base 36.
  std::smatch m;
  std::string id = *h.Get("Message-Id");
  ASSERT_TRUE(std::regex_match(id, m, std::regex("<([0-9a-z]+)\\.([0-9a-z]+)@mx\\.firma\\.example>"))) << id;
  // The part before the dot, read as base 36, must equal the clock's count since the epoch, here
  // in nanoseconds.
  EXPECT_EQ(std::stoull(m[1].str(), nullptr, 36),
            static_cast<unsigned long long>(clock_.Now().time_since_epoch().count()));
  // Original fields keep their bytes, bare line ends and blanks included.
  EXPECT_TRUE(HasSuffix(h.Bytes(), "\r\nTo: a@x.example\nX-Custom:  raw  \n\n")) << Quote(h.Bytes());

  Header again = MustRead("Subject: x\r\n\r\n");
  o.Hostname.clear();
  again.Rewrite(o);
  EXPECT_TRUE(std::regex_match(*again.Get("Message-Id"), std::regex("<[0-9a-z]+\\.[0-9a-z]+@[^>]+>")));
  // Two ids made at the same clock instant must still differ, so the id does not depend on the
  // time alone.
  EXPECT_NE(*again.Get("Message-Id"), id);
}

TEST_F(RewriteTest, FromDecisionTable) {
  struct Case {
    const char* name;
    std::string header;
    bool keepFrom, replyToOriginal;
    bool changed;
    std::string from;     // value of the From field afterwards
    std::string replyTo;  // value of the (first) Reply-To field afterwards, empty: none
  } cases[] = {
      {"same address other case", "From: Scanner <SCAN@Firma.Example>\r\n", false, true, false,
       "Scanner <SCAN@Firma.Example>", ""},
      {"keep mode", "From: fremd@extern.example\r\n", true, true, false, "fremd@extern.example", ""},
      {"keep mode without author", "Subject: x\r\n", true, true, false, "", ""},
      {"no reply-to wanted", "From: fremd@extern.example\r\n", false, false, true, "scan@firma.example", ""},
      {"reply-to already there", "From: fremd@extern.example\r\nReply-To: antwort@extern.example\r\n", false, true,
       true, "scan@firma.example", "antwort@extern.example"},
      {"unreadable author", "From: Drucker im Flur\r\n", false, true, true, "scan@firma.example", ""},
      {"several From fields", "From: a@extern.example\r\nFrom: b@extern.example\r\n", false, true, true,
       "scan@firma.example", "a@extern.example"},
      {"umlaut display name", "From: =?ISO-8859-1?Q?J=FCrgen?= <j@extern.example>\r\n", false, true, true,
       "=?iso-8859-1?q?J=FCrgen?= <scan@firma.example>", "=?iso-8859-1?q?J=FCrgen?= <j@extern.example>"},
  };
  for (const auto& c : cases) {
    Header h = MustRead(c.header + "\r\n");
    auto o = Options();
    o.KeepFrom = c.keepFrom;
    o.ReplyToOriginal = c.replyToOriginal;
    // Rewrite returns false when nothing changes. That happens when the author already has the
    // configured address in any letter case, or in keep mode even without any From field.
    EXPECT_EQ(h.Rewrite(o), c.changed) << c.name;
    EXPECT_EQ(h.Count("From"), c.from.empty() ? 0 : 1) << c.name;
    EXPECT_EQ(h.Get("From").value_or(""), c.from) << c.name;
    EXPECT_EQ(h.Get("Reply-To").value_or(""), c.replyTo) << c.name;
  }
  // The encoded display name reads back as it was.
  Header h = MustRead("From: =?ISO-8859-1?Q?J=FCrgen?= <j@extern.example>\r\n\r\n");
  h.Rewrite(Options());
  EXPECT_EQ(h.From()->Name, "Jürgen");
}

TEST_F(RewriteTest, AddedFieldsAreFoldedAndCannotInjectFields) {
  Header h = MustRead("Subject: x\r\n\r\n");
  auto o = Options();
  // The embedded CRLF followed by "Bcc:" would start a new field if copied verbatim. The expected
  // value shows the break turned into a blank, inside the Received field.
  o.Received = "from " + std::string(120, 'h') + " ([10.0.0.1]) by mx.firma.example (Postwerft) with ESMTP;" +
               " Thu, 05 Mar 2026 14:07:09 +0100\r\nBcc: eingeschleust@x.example";
  h.Rewrite(o);
  std::string bytes = h.Bytes();
  EXPECT_EQ(h.Count("Bcc"), 0) << Quote(bytes);
  EXPECT_EQ(h.Fields().front().name, "Received");
  const std::string& raw = h.Fields().front().raw;
  // The trailing CRLF is cut before splitting. A folded line may exceed 78 bytes only when it has
  // no blank after its first character to break at, which is the case for the 120-letter word.
  for (const auto& line : Split(raw.substr(0, raw.size() - 2), "\r\n"))
    EXPECT_TRUE(line.size() <= 78 || line.find(' ', 1) == std::string::npos) << Quote(line);
  EXPECT_EQ(*h.Get("Received"), "from " + std::string(120, 'h') +
                                    " ([10.0.0.1]) by mx.firma.example (Postwerft) with ESMTP; Thu, 05 Mar 2026 "
                                    "14:07:09 +0100 Bcc: eingeschleust@x.example");
  // The rewritten block reads back as the same header.
  auto again = Read(bytes + "Body");
  ASSERT_TRUE(again.header);
  EXPECT_EQ(again.header->Bytes(), bytes);
  EXPECT_EQ(again.rest, "Body");
}

TEST(DecodeWord, TableOfTexts) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"rechnung.pdf", true, "rechnung.pdf"},
      {"  Blanks bleiben  ", true, "  Blanks bleiben  "},
      {"=?UTF-8?B?UHLDvGZiZXJpY2h0LnBkZg==?=", true, "Prüfbericht.pdf"},
      {"=?iso-8859-15?q?Preis_=A4.txt?=", true, "Preis €.txt"},
      {"=?UTF-8?Q?a?= =?UTF-8?Q?b?=", true, "ab"},
      {"=?UTF-8?Q?a?= x =?UTF-8?Q?b?=", true, "a x b"},
      {"=?UTF-8?Q?unvollst=C3=A4ndig", true, "=?UTF-8?Q?unvollst=C3=A4ndig"},
      {"Roh \xe4\xf6\xfc", true, "Roh äöü"},
      {"a\0b"s, false, ""},
  };
  // Adjacent encoded words join without their separating blank, while plain text between them
  // keeps its blanks. An unterminated word stays raw. Non-UTF-8 8-bit text is still turned into
  // readable UTF-8, and only a NUL makes the text undecodable.
  for (const auto& c : cases) {
    auto r = DecodeWord(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << Quote(c.in);
    if (r) {
      EXPECT_EQ(*r, c.out) << Quote(c.in);
    }
  }
}

}  // namespace
}  // namespace pw::mimeutil
