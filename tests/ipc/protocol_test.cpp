/*
 * Checks the wire protocol without a socket. ReadMessage must cut the first complete JSON value
 * out of a reader that delivers bytes in chunks, and must enforce a byte limit and a nesting
 * limit. DecodeRequest and DecodeResponse must accept keys in any letter case and ignore unknown
 * keys. EncodeRequest and EncodeResponse must produce exact newline-terminated texts. Each framing
 * case runs with several chunk sizes, so a value's end can fall inside a chunk, on a chunk edge or
 * inside one single read.
 */
#include "ipc/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace pw::ipc {
namespace {

// Hands out at most `step` bytes per read, so a value's end falls anywhere.

struct FrameCase {
  // Raw bytes the reader hands out, possibly with trailing data after the first value.
  std::string input;
  // Byte limit passed to ReadMessage. The cases show that it is inclusive: with a limit of 7, a
  // 7-byte value is accepted.
  size_t max;
  std::string want;  // the value's text, or "!" + error text
};

TEST(ReadMessage, FindsTheFirstValueWhateverTheChunking) {
  // Opening brackets nested exactly MaxDepth deep; closed, this is accepted, and one more bracket
  // must fail with the depth error.
  const std::string deep(MaxDepth, '[');
  // Brackets and braces inside strings must not count toward nesting or ending. Escaped quotes and
  // backslashes must not end a string. A bare scalar ends at a blank or at end of input. The limit
  // cases are worked out here: {"a":"012345678"} is 17 bytes and passes with a limit of 17, while
  // the 18-byte variant fails with a limit of 16.
  const std::vector<FrameCase> cases = {
      {"{\"method\":\"ping\"}\n", MaxMessage, "{\"method\":\"ping\"}"},
      {" \r\n\t{\"a\":\"}]\"} trailing garbage {", MaxMessage, "{\"a\":\"}]\"}"},
      {"{\"a\":\"\\\"}\\\\\"}{\"b\":1}", MaxMessage, "{\"a\":\"\\\"}\\\\\"}"},
      {"[1,[2,{\"x\":[]}]]x", MaxMessage, "[1,[2,{\"x\":[]}]]"},
      {"\"text \\\" }\" rest", MaxMessage, "\"text \\\" }\""},
      {"42 43", MaxMessage, "42"},
      {"42", MaxMessage, "42"},
      {"null{", MaxMessage, "null"},
      {"", MaxMessage, "!Verbindung ohne Nachricht beendet"},
      {"  \n", MaxMessage, "!Verbindung ohne Nachricht beendet"},
      {"{\"method\":\"ping\"", MaxMessage, "!Verbindung vor dem Ende der Nachricht beendet"},
      {"\"open", MaxMessage, "!Verbindung vor dem Ende der Nachricht beendet"},
      {"{\"a\":\"0123456789\"}", 16, "!Nachricht länger als 16 Bytes"},
      {"{\"a\":\"012345678\"}", 17, "{\"a\":\"012345678\"}"},
      {"1234567", 7, "1234567"},
      {deep + std::string(MaxDepth, ']'), MaxMessage, deep + std::string(MaxDepth, ']')},
      {deep + "[", MaxMessage, "!JSON zu tief verschachtelt"},
      {"[\"" + std::string(2000, '[') + "\"]", MaxMessage, "[\"" + std::string(2000, '[') + "\"]"},
  };
  // A step of 1 splits every token, a step of 3 puts boundaries at varying offsets, and a step of
  // 1 MiB delivers every input in one read.
  for (size_t step : {size_t{1}, size_t{3}, size_t{1} << 20}) {
    for (const auto& c : cases) {
      StringReader in(c.input, step);
      auto got = ReadMessage(in, c.max);
      if (c.want.starts_with("!")) {
        ASSERT_FALSE(got) << c.input.substr(0, 60) << " step " << step;
        EXPECT_EQ(got.error().Message(), c.want.substr(1));
      } else {
        ASSERT_TRUE(got) << c.input.substr(0, 60) << ": " << got.error().Message();
        EXPECT_EQ(*got, c.want) << "step " << step;
      }
    }
  }
}

// The lowercase "method" key wins over differently cased duplicates whatever their order. A JSON
// null or an empty object decodes to an empty method with null params. A wrong type or a
// non-object fails with a typed message.
TEST(Request, DecodesKeysWithoutRegardToCase) {
  struct Case {
    std::string text;
    std::string method;
    std::string params;  // dumped; "!" + error
  };
  const std::vector<Case> cases = {
      {R"({"method":"ping"})", "ping", "null"},
      {R"({"METHOD":"device.get","Params":{"id":7},"extra":1})", "device.get", R"({"id":7})"},
      {R"({"method":"a","Method":"b"})", "a", "null"},
      {R"({"Method":"b","method":"a"})", "a", "null"},
      {R"({"method":"x","params":null})", "x", "null"},
      {R"({"method":"x","params":[1,"zwei"]})", "x", R"([1,"zwei"])"},
      {"null", "", "null"},
      {"{}", "", "null"},
      {R"({"method":5})", "", "!ungültiger Wert für „method“ (erwartet: Text)"},
      {"[1]", "", "!ungültiger Wert (erwartet: Objekt)"},
      {"\"ping\"", "", "!ungültiger Wert (erwartet: Objekt)"},
      {"{\"method\":\"x\"", "", "!ungültiges JSON an Position 14"},
  };
  for (const auto& c : cases) {
    auto r = DecodeRequest(c.text);
    if (c.params.starts_with("!")) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Message(), c.params.substr(1)) << c.text;
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
    EXPECT_EQ(r->Method, c.method) << c.text;
    EXPECT_EQ(json::Dump(r->Params), c.params) << c.text;
  }
}

// Params are omitted when the pointer is null, and object keys keep insertion order, so "z" is
// written before "a". A non-empty error replaces the result, and a null result pointer with no
// error gives an empty object.
TEST(Wire, ExactTexts) {
  json::Json params = {{"id", 7}};
  EXPECT_EQ(EncodeRequest("ping", nullptr), "{\"method\":\"ping\"}\n");
  EXPECT_EQ(EncodeRequest("device.get", &params), "{\"method\":\"device.get\",\"params\":{\"id\":7}}\n");
  json::Json null;
  json::Json ordered = json::Json::object();
  ordered["z"] = 1;
  ordered["a"] = "<&>";
  EXPECT_EQ(EncodeResponse(&null, ""), "{\"result\":null}\n");
  EXPECT_EQ(EncodeResponse(&ordered, ""), "{\"result\":{\"z\":1,\"a\":\"<&>\"}}\n");
  EXPECT_EQ(EncodeResponse(&ordered, "nicht gefunden"), "{\"error\":\"nicht gefunden\"}\n");
  EXPECT_EQ(EncodeResponse(nullptr, ""), "{}\n");

  // Keys are matched without regard to letter case and the unknown "x" is ignored. An empty error
  // string still counts as no error.
  auto r = DecodeResponse(R"({"RESULT":[1],"Error":"","x":0})");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Result.has_value());
  EXPECT_EQ(json::Dump(*r->Result), "[1]");
  EXPECT_EQ(r->Error, "");
  r = DecodeResponse(R"({"error":"unbekannte Methode \"x\""})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Result.has_value());
  EXPECT_EQ(r->Error, "unbekannte Methode \"x\"");
  // An explicit null result must count as present, unlike an absent key, so callers can tell
  // "returned null" from "returned nothing".
  r = DecodeResponse(R"({"result":null})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Result.has_value());
  // An error that is not text makes the whole response undecodable.
  EXPECT_FALSE(DecodeResponse(R"({"error":42})"));
}

}  // namespace
}  // namespace pw::ipc
