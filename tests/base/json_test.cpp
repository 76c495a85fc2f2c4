/*
 * Tests the JSON record codec built from field tables. Encoding follows table order and leaves out
 * Omit::Empty fields when they are empty. Decoding matches keys ignoring case, keeps absent
 * fields, replaces lists and clears fields on null. The tests also cover error messages that name
 * the field path, the zero-time form and the parser's edge cases. Inner has its own
 * ToJson/FromJson pair for its use as Outer's list elements.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace pw::json {
namespace {

struct Inner {
  int64_t N = 0;
};
struct Outer {
  std::string Name;
  std::string Note;
  int64_t Count = 0;
  bool On = false;
  std::vector<std::string> Tags;
  std::vector<Inner> Items;
  std::optional<TimePoint> When;
};

Json ToJson(const Inner& v) {
  return EncodeRecord(v, std::vector<Field<Inner>>{F("n", &Inner::N)});
}
Result<> FromJson(const Json& j, Inner& v, const std::string& path) {
  return DecodeRecord(j, v, std::vector<Field<Inner>>{F("n", &Inner::N)}, path);
}
const std::vector<Field<Outer>>& OuterFields() {
  // A function-local static, built once on first use and shared by encoding and decoding.
  static const std::vector<Field<Outer>> f = {
      F("name", &Outer::Name),
      F("note", &Outer::Note, Omit::Empty),
      F("count", &Outer::Count),
      F("on", &Outer::On),
      F("tags", &Outer::Tags),
      F("items", &Outer::Items),
      F("when", &Outer::When, Omit::Empty),
  };
  return f;
}
Json ToJson(const Outer& v) {
  return EncodeRecord(v, OuterFields());
}
Result<> FromJson(const Json& j, Outer& v, const std::string& path) {
  return DecodeRecord(j, v, OuterFields(), path);
}

TEST(JsonCodec, FixedOrderAndOmitWhenEmpty) {
  Outer o;
  o.Name = "x";
  o.Tags = {"a"};
  o.Items = {Inner{2}};
  // Note and When are empty and so absent, while count and on appear even at 0 and false.
  EXPECT_EQ(EncodeText(o), R"({"name":"x","count":0,"on":false,"tags":["a"],"items":[{"n":2}]})");
  o.Note = "n";
  o.When = TimePoint(std::chrono::seconds(1));
  // Position 1, right after the opening brace: note now sits between name and count, as the table
  // orders them.
  EXPECT_EQ(Dump(ToJson(o)).find(R"("name":"x","note":"n","count")"), 1u);
  EXPECT_NE(Dump(ToJson(o)).find(R"("when":")"), std::string::npos);
}

TEST(JsonCodec, DecodeKeepsMissingIgnoresUnknownFoldsCase) {
  Outer o;
  o.Name = "alt";
  o.Count = 5;
  o.Tags = {"bleibt"};
  // NAME and On match by case folding, the unknown key is skipped, and the absent count and tags
  // keep their old values.
  ASSERT_TRUE(DecodeText(R"({"NAME":"neu","unbekannt":[1,2],"On":true})", o));
  EXPECT_EQ(o.Name, "neu");
  EXPECT_EQ(o.Count, 5);
  EXPECT_TRUE(o.On);
  EXPECT_EQ(o.Tags, std::vector<std::string>{"bleibt"});
  // Both spellings reach the same field; the later one wins.
  ASSERT_TRUE(DecodeText(R"({"name":"exakt","Name":"gefaltet"})", o));
  EXPECT_EQ(o.Name, "gefaltet");
}

TEST(JsonCodec, ListsAreReplacedAndNullClears) {
  Outer o;
  o.Items = {Inner{1}, Inner{2}};
  o.When = TimePoint(std::chrono::seconds(1));
  // null clears tags, when and name; items is replaced by a list of one default element.
  ASSERT_TRUE(DecodeText(R"({"items":[{}],"tags":null,"when":null,"name":null})", o));
  ASSERT_EQ(o.Items.size(), 1u);
  EXPECT_EQ(o.Items[0].N, 0);  // fresh element, not merged into the old one
  EXPECT_TRUE(o.Tags.empty());
  EXPECT_FALSE(o.When.has_value());
}

TEST(JsonCodec, TypeErrorsNameTheField) {
  // A string or a fraction given for an integer reports "ganze Zahl", and a number too big for
  // int64 reports "Zahl". Nested paths are joined with dots, and a syntax error gives a position
  // instead of a field.
  struct Case {
    const char* doc;
    const char* want;
  } cases[] = {
      {R"({"count":"5"})", "ungültiger Wert für „count“ (erwartet: ganze Zahl)"},
      {R"({"count":1.5})", "ungültiger Wert für „count“ (erwartet: ganze Zahl)"},
      {R"({"count":18446744073709551615})", "ungültiger Wert für „count“ (erwartet: Zahl)"},
      {R"({"on":1})", "ungültiger Wert für „on“ (erwartet: true oder false)"},
      {R"({"items":[{"n":"x"}]})", "ungültiger Wert für „items.n“ (erwartet: ganze Zahl)"},
      {R"({"tags":"a"})", "ungültiger Wert für „tags“ (erwartet: Liste)"},
      {R"({"when":"gestern"})", "ungültiger Wert für „when“ (erwartet: Zeitangabe)"},
      {R"([1])", "ungültiger Wert (erwartet: Objekt)"},
      {R"({"name":)", "ungültiges JSON an Position 9"},
  };
  for (const auto& c : cases) {
    Outer o;
    auto r = DecodeText(c.doc, o);
    ASSERT_FALSE(r.has_value()) << c.doc;
    EXPECT_EQ(r.error().Message(), c.want) << c.doc;
  }
}

TEST(JsonCodec, ZeroTimeTravelsAsTheClientsZeroTime) {
  struct T {
    TimePoint At{};
    std::optional<TimePoint> Maybe;
  };
  std::vector<Field<T>> fields = {F("at", &T::At), F("maybe", &T::Maybe)};
  T t;
  t.Maybe = TimePoint{};  // a real instant (the epoch), not "unset"
  std::string text = Dump(EncodeRecord(t, fields));
  EXPECT_NE(text.find(R"("at":"0001-01-01T00:00:00Z")"), std::string::npos);
  // The optional holds the epoch, so it is written but not in the year-1 form; after decoding it
  // still equals TimePoint{}.
  EXPECT_EQ(text.find(R"("maybe":"0001)"), std::string::npos);
  T back;
  back.At = TimePoint(std::chrono::seconds(5));
  ASSERT_TRUE(DecodeRecord(*Parse(text), back, fields, ""));
  // The year-1 text decodes to the zero TimePoint and overwrites the 5 s set before.
  EXPECT_EQ(back.At, TimePoint{});
  ASSERT_TRUE(back.Maybe.has_value());
  EXPECT_EQ(*back.Maybe, TimePoint{});
}

TEST(JsonCodec, DumpReplacesInvalidUTF8AndParseFirstStopsAfterValue) {
  // The stray byte \xff is replaced by the bytes \xef\xbf\xbd.
  EXPECT_EQ(Dump(Json("a\xff")), "\"a\xef\xbf\xbd\"");
  auto first = ParseFirst(R"({"a":1} trailing garbage)");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["a"], 1);
  // ParseFirst accepts trailing text after the first value, while Parse rejects it.
  EXPECT_FALSE(Parse(R"({"a":1} x)").has_value());
}

}  // namespace
}  // namespace pw::json
