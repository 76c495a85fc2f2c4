/*
 * Tests Parse, which turns a raw message into a Parsed value: subject, address lists, importance,
 * a text body, an HTML body and a list of attachments. It also tests the helpers filename and
 * defaultName. Messages are built with the fixture's Mail, Multipart and MailBase64 helpers,
 * except where a hand-written layout such as nested boundaries is needed. Each Parse test checks
 * which part becomes a body and how attachments are numbered and named.
 */
#include "graph/parse.h"

#include <gtest/gtest.h>

#include "graph_fixture.h"

namespace pw::graph {
namespace {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure it
// returns an empty Parsed, so the checks that follow fail instead of reading an empty Result.
Parsed MustParse(const std::string& raw) {
  auto p = Parse(raw);
  EXPECT_TRUE(p) << p.error().Message();
  return p ? std::move(*p) : Parsed{};
}

// Without MIME structure the whole body is the text body, final line end included, and there are
// no attachments.
TEST(Parse, SingleTextPartIsTheTextBody) {
  Parsed p = MustParse(Mail({"From: a@x.de", "To: b@y.de", "Subject: Hallo"}, "Zeile eins\r\n"));
  EXPECT_EQ(p.Subject, "Hallo");
  EXPECT_EQ(p.BodyText, "Zeile eins\r\n");
  EXPECT_EQ(p.BodyHTML, "");
  EXPECT_TRUE(p.Attachments.empty());
}

// The text and HTML parts of the inner alternative become the two bodies without their final CRLF,
// which belongs to the following boundary line. The unnamed base64 PDF becomes attachment 1, named
// from the counter and its type.
TEST(Parse, AlternativeBodiesAndAnUnnamedPDF) {
  const std::string raw =
      "From: a@x.de\r\nTo: b@y.de\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=out\r\n\r\n"
      "--out\r\nContent-Type: multipart/alternative; boundary=in\r\n\r\n"
      "--in\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nText\r\n"
      "--in\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>HTML</p>\r\n"
      "--in--\r\n"
      "--out\r\nContent-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      MailBase64("%PDF-1.4 fake") + "--out--\r\n";
  Parsed p = MustParse(raw);
  EXPECT_EQ(p.BodyText, "Text");
  EXPECT_EQ(p.BodyHTML, "<p>HTML</p>");
  ASSERT_EQ(p.Attachments.size(), 1u);
  EXPECT_EQ(p.Attachments[0].Name, "Anhang1.pdf");
  EXPECT_EQ(p.Attachments[0].ContentType, "application/pdf");
  EXPECT_EQ(p.Attachments[0].Data, "%PDF-1.4 fake");
  EXPECT_FALSE(p.Attachments[0].Inline);
}

// The first text/html part and the first text/plain part become the bodies, and the second
// text/plain part becomes an attachment. An image with a Content-Id and no attachment disposition
// is inline, its id stripped of angle brackets and blanks. A part without Content-Type is typed
// application/octet-stream. The encoded-word subject is decoded to UTF-8.
TEST(Parse, InlineImagesAndCounting) {
  std::string raw =
      Multipart({"From: a@x.de", "Subject: =?UTF-8?B?R3LDvMOfZQ==?="},
                {{{"Content-Type: text/html"}, "<img src=\"cid:logo@x\">"},
                 {{"Content-Type: image/png", "Content-Id: < logo@x >", "Content-Transfer-Encoding: base64"},
                  MailBase64("PNGDATA")},
                 {{"Content-Type: image/png", "Content-Id: <att@x>", "Content-Disposition: attachment",
                   "Content-Transfer-Encoding: base64"},
                  MailBase64("PNG2")},
                 {{"Content-Type: text/plain"}, "erster Text"},
                 {{"Content-Type: text/plain"}, "zweiter Text"},
                 {{"Content-Type: message/rfc822"}, "Subject: innen\r\n\r\nInhalt\r\n"},
                 {{"Content-Disposition: attachment"}, "ohne Typ"}});
  Parsed p = MustParse(raw);
  EXPECT_EQ(p.Subject, "Grüße");
  EXPECT_EQ(p.BodyHTML, "<img src=\"cid:logo@x\">");
  EXPECT_EQ(p.BodyText, "erster Text");
  ASSERT_EQ(p.Attachments.size(), 5u);
  const auto& a = p.Attachments;
  EXPECT_EQ(a[0].Name, "Anhang1.png");
  EXPECT_EQ(a[0].ContentID, "logo@x");
  EXPECT_TRUE(a[0].Inline);
  EXPECT_EQ(a[0].Data, "PNGDATA");
  EXPECT_EQ(a[1].ContentID, "att@x");
  EXPECT_FALSE(a[1].Inline) << "disposition attachment";
  // Only attachments advance the counter, not bodies. Here the parts run html body, image 1, image
  // 2, text body, second text, so the second text is attachment 3.
  EXPECT_EQ(a[2].Name, "Anhang3.txt") << "the counter numbers every attachment";
  EXPECT_EQ(a[2].Data, "zweiter Text");
  // A message/rfc822 part is kept whole as an .eml attachment, and its inner subject does not
  // replace the outer one.
  EXPECT_EQ(a[3].Name, "Anhang4.eml");
  EXPECT_EQ(a[3].ContentType, "message/rfc822");
  EXPECT_NE(a[3].Data.find("Subject: innen"), std::string::npos);
  EXPECT_EQ(a[4].ContentType, "application/octet-stream");
  EXPECT_EQ(a[4].Name, "Anhang5");
}

// Body parts are decoded from quoted-printable or 8bit and converted from their declared charset
// to UTF-8. For example, windows-1252 byte 0x80 becomes the euro sign. The two attachments with an
// unknown charset or unknown transfer encoding keep their bytes unchanged.
TEST(Parse, CharsetsAndTransferEncodings) {
  std::string raw = Multipart(
      {"From: a@x.de"},
      {{{"Content-Type: text/plain; charset=iso-8859-1", "Content-Transfer-Encoding: quoted-printable"},
        "Gr=FC=DFe aus K=F6ln"},
       {{"Content-Type: text/html; charset=windows-1252", "Content-Transfer-Encoding: 8bit"}, "\x80 5"},
       {{"Content-Type: text/plain; charset=x-gibt-es-nicht", "Content-Disposition: attachment; filename=a.txt"},
        "roh \xFF"},
       {{"Content-Type: application/octet-stream", "Content-Transfer-Encoding: x-unbekannt",
         "Content-Disposition: attachment; filename=b.bin"},
        "unverändert"}});
  Parsed p = MustParse(raw);
  EXPECT_EQ(p.BodyText, "Grüße aus Köln");
  EXPECT_EQ(p.BodyHTML, "€ 5");
  ASSERT_EQ(p.Attachments.size(), 2u);
  EXPECT_EQ(p.Attachments[0].Data, "roh \xFF") << "unknown charset: bytes as they are";
  EXPECT_EQ(p.Attachments[1].Data, "unverändert") << "unknown encoding: bytes as they are";
}

// Names come from encoded words or from RFC 2231 filename* values. '/' and '\' then become '_'.
// The quoted-string escape is undone first, so each doubled backslash in the header gives a single
// '_', and '../../etc/passwd' keeps its dots but no separators.
TEST(Parse, FileNamesFromHeaders) {
  struct Case {
    std::string header;
    std::string name;
  };
  const Case cases[] = {
      {"Content-Disposition: attachment; filename=\"=?UTF-8?Q?Rechnung_M=C3=A4rz.pdf?=\"", "Rechnung März.pdf"},
      {"Content-Disposition: attachment; filename*=UTF-8''Gr%C3%BC%C3%9Fe.txt", "Grüße.txt"},
      {"Content-Disposition: attachment; filename=\"../../etc/passwd\"", ".._.._etc_passwd"},
      {"Content-Disposition: attachment; filename=\"C:\\\\temp\\\\x.doc\"", "C:_temp_x.doc"},
      {"Content-Disposition: inline; filename=\"   \"", ""},
  };
  for (const auto& c : cases) {
    std::string raw = Multipart({"From: a@x.de"}, {{{"Content-Type: text/plain"}, "Körper"},
                                                   {{"Content-Type: application/pdf", c.header}, "DATA"}});
    Parsed p = MustParse(raw);
    if (c.name.empty()) {
      // A name of blanks is no name: an inline PDF without name is still
      // an attachment (not a body type), named by its number.
      ASSERT_EQ(p.Attachments.size(), 1u) << c.header;
      EXPECT_EQ(p.Attachments[0].Name, "Anhang1.pdf");
    } else {
      ASSERT_EQ(p.Attachments.size(), 1u) << c.header;
      EXPECT_EQ(p.Attachments[0].Name, c.name) << c.header;
    }
  }
}

// Unlike the blank-named PDF in FileNamesFromHeaders, a text part whose name is only blanks is not
// made an attachment and can become the text body.
TEST(Parse, BlankNameOnATextPartMakesItABodyCandidate) {
  Parsed p = MustParse(Multipart({"From: a@x.de"}, {{{"Content-Type: text/plain; name=\" \""}, "nur Text"}}));
  EXPECT_EQ(p.BodyText, "nur Text");
  EXPECT_TRUE(p.Attachments.empty());
}

// Importance is "high" from an Importance header or from an X-Priority of 1 or 2. It is empty for
// X-Priority 3, for no header, and for the fifth case, where both headers are present. A quoted
// display name keeps its comma, encoded-word names are decoded, and address case is preserved.
TEST(Parse, AddressesAndImportance) {
  struct Case {
    std::vector<std::string> header;
    std::string importance;
  };
  const Case cases[] = {
      {{"Importance: High"}, "high"}, {{"X-Priority: 1 (Highest)"}, "high"},       {{"X-Priority: 2"}, "high"},
      {{"X-Priority: 3"}, ""},        {{"Importance: high", "X-Priority: 1"}, ""}, {{}, ""},
  };
  for (const auto& c : cases) {
    auto header = c.header;
    header.push_back("To: \"Müller, Hans\" <Hans@X.de>, b@y.de");
    header.push_back("Cc: =?UTF-8?Q?J=C3=BCrgen?= <j@z.de>");
    header.push_back("Reply-To: Antwort <r@x.de>");
    Parsed p = MustParse(Mail(header));
    EXPECT_EQ(p.Importance, c.importance) << ::testing::PrintToString(c.header);
    ASSERT_EQ(p.To.size(), 2u);
    EXPECT_EQ(p.To[0].Name, "Müller, Hans");
    EXPECT_EQ(p.To[0].Address, "Hans@X.de");
    ASSERT_EQ(p.Cc.size(), 1u);
    EXPECT_EQ(p.Cc[0].Name, "Jürgen");
    ASSERT_EQ(p.ReplyTo.size(), 1u);
    EXPECT_EQ(p.ReplyTo[0].Address, "r@x.de");
  }
  // An address field that does not parse gives an empty list, no error.
  Parsed bad = MustParse(Mail({"To: <<<kaputt", "Cc: "}));
  EXPECT_TRUE(bad.To.empty());
  EXPECT_TRUE(bad.Cc.empty());
}

// Builds 200 levels of multipart, each opening the next inside its first part. Parse must return
// an error whose message mentions nesting that is too deep.
TEST(Parse, DeepNestingEndsWithAnError) {
  std::string raw = "From: a@x.de\r\nMIME-Version: 1.0\r\n";
  for (int i = 0; i < 200; ++i)
    raw += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" + std::to_string(i) + "\r\n";
  raw += "Content-Type: text/plain\r\n\r\ninnen\r\n";
  auto p = Parse(raw);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().Message().find("zu tief verschachtelt"), std::string::npos) << p.error().Message();
}

TEST(Parse, Helpers) {
  // filename prefers the disposition name over the one from the type. It removes NUL bytes and
  // turns '/' and '\' into '_', so the seven bytes a, NUL, b, /, c, \, d become "ab_c_d". Blanks
  // and tabs alone give an empty name.
  EXPECT_EQ(filename("", "von-typ.pdf"), "von-typ.pdf");
  EXPECT_EQ(filename("disp.pdf", "typ.pdf"), "disp.pdf");
  EXPECT_EQ(filename(std::string("a\0b/c\\d", 7), ""), "ab_c_d");
  // Text the decoder refuses stays undecoded (the NUL goes afterwards).
  EXPECT_EQ(filename(std::string("=?UTF-8?Q?=C3=A4?=\0x", 20), ""), "=?UTF-8?Q?=C3=A4?=x");
  EXPECT_EQ(filename("  \t", ""), "");

  struct Case {
    std::string type;
    std::string name;
  };
  // defaultName is "Anhang" plus the counter plus an extension for known types, with the type
  // matched regardless of case. An unknown or empty type gets no extension.
  const Case cases[] = {{"application/pdf", "Anhang2.pdf"},
                        {"image/jpeg", "Anhang2.jpg"},
                        {"TEXT/PLAIN", "Anhang2.txt"},
                        {"message/rfc822", "Anhang2.eml"},
                        {"application/x-gibts-nicht", "Anhang2"},
                        {"", "Anhang2"}};
  for (const auto& c : cases) EXPECT_EQ(defaultName(c.type, 2), c.name) << c.type;
}

}  // namespace
}  // namespace pw::graph
