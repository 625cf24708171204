/*
 * Checks JSON reading in two stages: text is parsed into a document under limits on size, depth,
 * duplicate keys and trailing bytes, then an object decoder copies its members into bound
 * variables. DecodeJSONObject joins the stages and passes parse errors through unchanged. Decoders
 * hold the bindings and the rules for unknown keys, nulls and letter case, and can be run
 * repeatedly, so the bound variables must outlive every decode. The tables pin exact error texts,
 * which makes wording part of the tested behaviour.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <string>

namespace brm {
namespace {

TEST(ParseJSON, ReadsOneValueKeepingKeyOrder) {
  const std::string text = R"({"b":1,"a":[1,-2,3.5,"x",{"c":null}],"e":{},"t":true})";
  auto doc = ParseJSON(text);
  ASSERT_TRUE(doc.ok()) << doc.err().Text();
  // The input has no spare whitespace and puts "b" before "a", so an equal dump proves that keys
  // were not sorted.
  EXPECT_EQ(doc->dump(), text);
  EXPECT_EQ((*doc)["a"][1].get<int64_t>(), -2);
  // A top-level value need not be an object or array, and whitespace around it is allowed.
  // 18446744073709551615 is the largest unsigned 64-bit integer.
  for (const char* scalar : {"1", " \"s\" ", "null", "\ttrue\n", "18446744073709551615", "-1e300"}) {
    EXPECT_TRUE(ParseJSON(scalar).ok()) << scalar;
  }
  // Separate objects may use the same keys.
  EXPECT_TRUE(ParseJSON(R"({"a":{"a":1},"b":{"a":2},"c":[{"a":1},{"a":2}]})").ok());
}

TEST(ParseJSON, DuplicateKeys) {
  // The repeats sit at the top level, in a nested object with another key between them, and in an
  // object inside an array. The values may differ in type; only the key counts.
  for (const char* text : {R"({"a":1,"a":2})", R"({"x":{"k":1,"y":2,"k":3}})", R"([{"a":[],"a":{}}])"}) {
    auto doc = ParseJSON(text);
    ASSERT_FALSE(doc.ok()) << text;
    EXPECT_TRUE(doc.err().Text() == R"(json: duplicate key "a")" ||
                doc.err().Text() == R"(json: duplicate key "k")")
        << doc.err().Text();
  }
  // The backslash-n is a JSON escape here, so the key contains a real newline, which the message
  // quotes again and keeps on one line.
  EXPECT_EQ(ParseJSON(R"({"a\n":1,"a\n":2})").err().Text(), R"(json: duplicate key "a\n")");
  JSONReadOptions lax;
  // With the check off the last value wins but the key keeps its first position, hence "a" becomes
  // 2 and still comes before "b".
  lax.reject_duplicate_keys = false;
  auto doc = ParseJSON(R"({"a":1,"b":0,"a":2})", lax);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->dump(), R"({"a":2,"b":0})");
}

TEST(ParseJSON, TrailingBytes) {
  struct Case {
    const char* text;
    const char* want;
  };
  // In "01" the number ends after the leading zero, since JSON allows no digits behind it, so the
  // 1 counts as trailing. The unprintable byte in the last row is shown as a hex escape.
  const Case cases[] = {
      {R"({"a":1} x)", "invalid character 'x' after top-level value"},
      {R"({"a":1}{})", "invalid character '{' after top-level value"},
      {R"(1 2)", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-1x", "invalid character 'x' after top-level value"},
      {"\"s\"\"t\"", "invalid character '\"' after top-level value"},
      {"null,", "invalid character ',' after top-level value"},
      {"[]\"", "invalid character '\"' after top-level value"},
      {"[]\x01", R"(invalid character '\x01' after top-level value)"},
  };
  for (const auto& c : cases) {
    auto doc = ParseJSON(c.text);
    ASSERT_FALSE(doc.ok()) << c.text;
    EXPECT_EQ(doc.err().Text(), c.want);
  }
  EXPECT_TRUE(ParseJSON("{\"a\":1} \r\n\t").ok());

  JSONReadOptions ignore;
  // Reading stops after the first value, so what follows may be another document or even bytes
  // that are not valid UTF-8.
  ignore.ignore_trailing = true;
  for (const char* text : {R"({"a":1} x)", R"({"a":1}{"a":2})", "{\"a\":1}\xff\xfe", "{\"a\":1}"}) {
    auto doc = ParseJSON(text, ignore);
    ASSERT_TRUE(doc.ok()) << text << ": " << doc.err().Text();
    EXPECT_EQ((*doc)["a"], 1);
  }
  // The first value must still be whole and valid.
  EXPECT_FALSE(ParseJSON(R"({"a":1)", ignore).ok());
  // Ignoring the tail does not switch off the duplicate check inside the first value.
  EXPECT_FALSE(ParseJSON(R"({"a":1,"a":2} x)", ignore).ok());
}

TEST(ParseJSON, IncompleteAndMalformed) {
  // Each text is valid as far as it goes and merely stops too early, which gets one fixed message
  // without an offset. Empty and blank input count as the same case.
  for (const char* text : {"", "   ", R"({"a":)", "[1,", R"({"a":1)", R"("abc)", "tr"}) {
    auto doc = ParseJSON(text);
    ASSERT_FALSE(doc.ok()) << text;
    EXPECT_EQ(doc.err().Text(), "unexpected end of JSON input") << text;
  }
  // "tru " is the counterpart of "tr" above: the space is a wrong character inside the literal, so
  // this is a syntax error and not an early end.
  for (const char* text : {"{a:1}", "[1,]", "tru ", "{\"a\" 1}", "\"\xff\"", "[1 2]", "{\"a\":1,}", "'x'"}) {
    auto doc = ParseJSON(text);
    ASSERT_FALSE(doc.ok()) << text;
    // Finding the prefix at position 0 is a starts-with test; the rest of the message is left
    // open.
    EXPECT_EQ(doc.err().Text().rfind("json: syntax error at byte offset ", 0), 0u) << doc.err().Text();
    // The parser library's own exception label must not leak into the text.
    EXPECT_EQ(doc.err().Text().find("json.exception"), std::string::npos) << doc.err().Text();
  }
  // Offsets count from zero: in "[1,]" the bracket that breaks the grammar is at index 3. The
  // first 36 characters run through the colon after that number.
  EXPECT_EQ(ParseJSON("[1,]").err().Text().substr(0, 36), "json: syntax error at byte offset 3:");
}

TEST(ParseJSON, SizeAndDepthLimits) {
  JSONReadOptions o;
  // The limit is inclusive and counts raw bytes, whitespace too: "[1,2]" has 5 bytes and passes,
  // while one added space makes 6 and fails.
  o.max_size = 5;
  EXPECT_TRUE(ParseJSON("[1,2]", o).ok());
  EXPECT_EQ(ParseJSON("[1, 2]", o).err().Text(), "json: input of 6 bytes exceeds the limit of 5 bytes");

  JSONReadOptions d;
  // Arrays and objects count alike. Array, object, array makes 3 and passes; one more array inside
  // makes 4. The object-only text also opens four levels.
  d.max_depth = 3;
  EXPECT_TRUE(ParseJSON(R"([{"a":[]}])", d).ok());
  EXPECT_EQ(ParseJSON(R"([{"a":[[]]}])", d).err().Text(), "json: nesting depth exceeds 3");
  EXPECT_EQ(ParseJSON(R"({"a":{"b":{"c":{}}}})", d).err().Text(), "json: nesting depth exceeds 3");

  // The default limit stops hostile nesting without exhausting the stack.
  std::string deep(100000, '[');
  // No bracket is ever closed, yet the answer is the depth error and not the early end: the limit
  // is hit before the input runs out.
  EXPECT_EQ(ParseJSON(deep).err().Text(), "json: nesting depth exceeds 10000");
  // Exactly 10000 levels are still accepted, so the limit itself is an allowed depth.
  std::string ok_deep = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(ParseJSON(ok_deep).ok());
}

// Keys that are absent leave these defaults in place, so an entry without "enabled" stays false.
struct Entry {
  std::string device_id;
  int64_t port = 0;
  bool enabled = false;
};

TEST(JSONObjectDecoder, BindsFieldsOfEveryType) {
  std::string name;
  int64_t big = 0;
  int small = 0;
  uint64_t count = 0;
  double ratio = 0;
  bool flag = false;
  std::vector<std::string> tags;
  JSON raw;
  std::vector<Entry> entries;
  // Both flags start as true. The input below has no "tags", so the decoder must actively write
  // false there and not just leave the flag alone.
  bool name_present = true, tags_present = true;
  JSONObjectDecoder dec;
  // The third argument makes the key required; the fourth receives whether the key was present.
  dec.Field("name", &name, true, &name_present)
      .Field("big", &big)
      .Field("small", &small)
      .Field("count", &count)
      .Field("ratio", &ratio)
      .Field("flag", &flag)
      .Field("tags", &tags, false, &tags_present)
      .Field("raw", &raw)
      .Field("entries", [&](const JSON& v) -> Error {
        // A callback does its own type check, and the error it returns becomes the way to stop the
        // decode.
        if (!v.is_array()) return Error::New("entries: not an array");
        for (const auto& e : v) {
          // A new Entry for each element keeps values of one element from showing up in the next
          // when a key is absent.
          Entry entry;
          Error err = JSONObjectDecoder()
                          .Field("device_id", &entry.device_id, true)
                          .Field("port", &entry.port)
                          .Field("enabled", &entry.enabled)
                          .Decode(e);
          if (!err.ok()) return err;
          entries.push_back(entry);
        }
        return {};
      });
  // The integers lie at the ends of their ranges and would lose digits if they passed through a
  // double. The reverse direction is allowed: the integer 2 fills the floating-point "ratio".
  Error err =
      DecodeJSONObject(R"({"name":"gw","big":-9223372036854775808,"small":-7,"count":18446744073709551615,
      "ratio":2,"flag":true,"raw":{"k":[1]},"entries":[{"device_id":"d1","port":22},{"device_id":"d2","enabled":true}]})",
                       {}, dec);
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(name, "gw");
  EXPECT_TRUE(name_present);
  EXPECT_FALSE(tags_present);
  EXPECT_EQ(big, INT64_MIN);
  EXPECT_EQ(small, -7);
  EXPECT_EQ(count, UINT64_MAX);
  EXPECT_EQ(ratio, 2.0);
  EXPECT_TRUE(flag);
  EXPECT_EQ(raw.dump(), R"({"k":[1]})");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].port, 22);
  EXPECT_TRUE(entries[1].enabled);

  // The same decoder runs a second time on other input and updates the presence flag, so a flag
  // describes the latest decode only.
  ASSERT_TRUE(DecodeJSONObject(R"({"name":"x","tags":["a","b"]})", {}, dec).ok());
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(tags_present);
}

TEST(JSONObjectDecoder, ErrorsNameTheKey) {
  std::string s;
  int64_t i64 = 0;
  int i = 0;
  uint64_t u = 0;
  bool b = false;
  std::vector<std::string> list;
  JSONObjectDecoder dec;
  dec.Field("s", &s).Field("i64", &i64).Field("i", &i).Field("u", &u).Field("b", &b).Field("list", &list);
  // "req" shares its target with "s". The rows below give it an empty string when some other error
  // is under test, so that the missing-field error cannot take its place.
  dec.Field("req", &s, true);
  struct Case {
    const char* text;
    const char* want;
  };
  // Integers are judged by spelling as well as by value: 1.0 is refused for int64. 2147483648 is
  // one above the largest 32-bit int. A list given as a string names the type []string, while a
  // bad element names the element type string. Null does not satisfy a required key.
  const Case cases[] = {
      {R"([])", "json: cannot unmarshal array into object"},
      {R"("x")", "json: cannot unmarshal string into object"},
      {R"({"req":"","extra":1})", R"(json: unknown field "extra")"},
      {R"({"req":"","S":"x"})", R"(json: unknown field "S")"},
      {R"({"req":"","s":1})", R"(json: cannot unmarshal number 1 into field "s" of type string)"},
      {R"({"req":"","i64":"1"})", R"(json: cannot unmarshal string into field "i64" of type int64)"},
      {R"({"req":"","i64":1.5})", R"(json: cannot unmarshal number 1.5 into field "i64" of type int64)"},
      {R"({"req":"","i64":1.0})", R"(json: cannot unmarshal number 1.0 into field "i64" of type int64)"},
      {R"({"req":"","i64":9223372036854775808})",
       R"(json: cannot unmarshal number 9223372036854775808 into field "i64" of type int64)"},
      {R"({"req":"","i":2147483648})",
       R"(json: cannot unmarshal number 2147483648 into field "i" of type int)"},
      {R"({"req":"","u":-1})", R"(json: cannot unmarshal number -1 into field "u" of type uint64)"},
      {R"({"req":"","b":"true"})", R"(json: cannot unmarshal string into field "b" of type bool)"},
      {R"({"req":"","b":0})", R"(json: cannot unmarshal number 0 into field "b" of type bool)"},
      {R"({"req":"","list":"a"})", R"(json: cannot unmarshal string into field "list" of type []string)"},
      {R"({"req":"","list":["a",1]})", R"(json: cannot unmarshal number 1 into field "list" of type string)"},
      {R"({"s":"x"})", R"(json: missing required field "req")"},
      {R"({"req":null})", R"(json: missing required field "req")"},
  };
  for (const auto& c : cases) {
    // Parsing apart from decoding, with its own assertion, makes sure that the expected error
    // comes from the decoder.
    auto doc = ParseJSON(c.text);
    ASSERT_TRUE(doc.ok()) << c.text;
    Error err = dec.Decode(*doc);
    ASSERT_FALSE(err.ok()) << c.text;
    EXPECT_EQ(err.Text(), c.want) << c.text;
  }
}

TEST(JSONObjectDecoder, NullUnknownAndCaseOptions) {
  std::string id = "before";
  int64_t version = 0;
  JSONObjectDecoder dec;
  dec.Field("device_id", &id).Field("version", &version);
  ASSERT_TRUE(DecodeJSONObject(R"({"device_id":null,"version":2})", {}, dec).ok());
  EXPECT_EQ(id, "before");  // null leaves the target as it was
  EXPECT_EQ(version, 2);
  // The option changes the existing decoder, so the same null that was skipped above is now an
  // error.
  dec.RejectNull();
  EXPECT_EQ(DecodeJSONObject(R"({"device_id":null})", {}, dec).Text(),
            R"(json: null value for field "device_id")");

  JSONObjectDecoder lax;
  lax.AllowUnknownKeys().Field("version", &version);
  EXPECT_TRUE(DecodeJSONObject(R"({"version":3,"other":{"x":1}})", {}, lax).ok());
  EXPECT_EQ(version, 3);

  // Case-insensitive: any letter case matches; an exact name wins over a
  // folded one, so two fields differing only in case stay apart.
  std::string upper, lower;
  JSONObjectDecoder folded(JSONObjectDecoder::KeyMatch::kCaseInsensitive);
  // "Mode" and "mode" fold to the same key. The input names "mode" first although "Mode" was bound
  // first, so neither order can explain the result.
  folded.Field("Device_ID", &id, true).Field("version", &version).Field("Mode", &upper).Field("mode", &lower);
  ASSERT_TRUE(DecodeJSONObject(R"({"DEVICE_id":"d9","VERSION":4,"mode":"m1","Mode":"M2"})", {}, folded).ok());
  EXPECT_EQ(id, "d9");
  EXPECT_EQ(version, 4);
  EXPECT_EQ(lower, "m1");
  EXPECT_EQ(upper, "M2");
  // Folding still compares whole keys: "devices" shares its start with "device_id" but matches
  // nothing.
  EXPECT_EQ(DecodeJSONObject(R"({"device_id":"x","devices":[]})", {}, folded).Text(),
            R"(json: unknown field "devices")");

  // Parse errors come through DecodeJSONObject unchanged.
  EXPECT_EQ(DecodeJSONObject(R"({"device_id":"x","device_id":"y"})", {}, folded).Text(),
            R"(json: duplicate key "device_id")");
}

}  // namespace
}  // namespace brm
