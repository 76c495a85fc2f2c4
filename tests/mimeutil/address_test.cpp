/*
 * Checks parsing and formatting of mail addresses. ParseAddress must accept exactly one mailbox:
 * bare, in angle brackets, or with a display name that is quoted or encoded and is then decoded.
 * Lists, groups, trailing junk and half-open brackets must be rejected. ParseAddressList flattens
 * groups into their members and skips empty elements and comments. FormatAddress must keep 8-bit
 * text out of the header while parsing it back yields the original name.
 */
#include "mimeutil/address.h"

#include <gtest/gtest.h>

namespace pw::mimeutil {
namespace {

TEST(Address, ExactlyOneMailbox) {
  struct Case {
    const char* in;
    bool ok;
    const char* name;
    const char* addr;
  } cases[] = {
      {"scan@firma.example", true, "", "scan@firma.example"},
      {"Scanner Flur <Scan@Firma.Example>", true, "Scanner Flur", "Scan@Firma.Example"},
      {"\"Müller, Hans\" <hans@firma.example>", true, "Müller, Hans", "hans@firma.example"},
      {"=?UTF-8?Q?M=C3=BCller?= <m@firma.example>", true, "Müller", "m@firma.example"},
      {"<scan@firma.example>", true, "", "scan@firma.example"},
      {"", false, "", ""},
      {"scan", false, "", ""},
      {"scan@", false, "", ""},
      {"@firma.example", false, "", ""},
      {"a@firma.example, b@firma.example", false, "", ""},
      {"Gruppe: a@firma.example;", false, "", ""},
      {"scan@firma.example junk", false, "", ""},
      {"Name <scan@firma.example", false, "", ""},
      {"scan@firma.example, <kaputt", false, "", ""},
      {"\"a,b\" <scan@firma.example>", true, "a,b", "scan@firma.example"},
  };
  // The name and address are compared only when parsing succeeded as expected, so a wrong verdict
  // is reported once and does not also raise field mismatches.
  for (const auto& c : cases) {
    auto r = ParseAddress(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (r && c.ok) {
      EXPECT_EQ(r->Name, c.name) << c.in;
      EXPECT_EQ(r->Address, c.addr) << c.in;
    }
  }
}

TEST(Address, ListsAndFormatting) {
  // The group "Team:" contributes its member as the third entry, so groups are flattened rather
  // than kept as one item.
  auto list = ParseAddressList("a@x.example, \"B\" <b@x.example>, Team: c@x.example;");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[1].Name, "B");
  EXPECT_EQ((*list)[2].Address, "c@x.example");
  // A list fails as a whole if any element is broken, is a bare local part, or uses a semicolon as
  // separator outside a group.
  for (const char* bad : {"", "a@x.example, <kaputt", "a@x.example, b", "a@x.example; b@x.example"})
    EXPECT_FALSE(ParseAddressList(bad).has_value()) << bad;
  // The empty element between the two commas is skipped, and so is the parenthesised comment even
  // though it contains a comma, which leaves two addresses.
  EXPECT_EQ(ParseAddressList("a@x.example,, (Kommentar, mit Komma) b@x.example")->size(), 2u);

  EXPECT_EQ(FormatAddress({"", "a@x.example"}), "a@x.example");
  EXPECT_EQ(FormatAddress({"Scanner Flur", "a@x.example"}), "Scanner Flur <a@x.example>");
  std::string encoded = FormatAddress({"Müller", "m@x.example"});
  // The non-ASCII display name must be encoded on output, so the raw UTF-8 text must not appear in
  // the formatted string.
  EXPECT_EQ(encoded.find("Müller"), std::string::npos) << encoded;  // 8-bit never goes into a header
  EXPECT_EQ(ParseAddress(encoded)->Name, "Müller");
}

}  // namespace
}  // namespace pw::mimeutil
