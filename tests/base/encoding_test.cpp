/*
 * Checks base64 text and UUIDs in both directions: known values must convert exactly, bad input
 * must fail with an exact message, and random UUIDs must survive formatting and parsing. The URL
 * form of base64 has no padding, and its decoder refuses the +, / and = that the standard encoder
 * emits. UUID parsing accepts several spellings, but formatting gives a single one, lower case
 * with hyphens.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <set>

namespace brm {
namespace {

TEST(Base64URL, KnownVectorsAndRoundTrips) {
  struct Case {
    std::string raw;
    const char* text;
  };
  // The last row covers the two characters special to the URL alphabet: fb ff bf splits into the
  // six-bit values 62, 63, 62, 63, written as -_-_.
  const Case cases[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64URLEncode(c.raw), c.text);
    auto r = Base64URLDecode(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(*r, c.raw);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Steps of 7 give lengths 0, 7, 14 and so on to 252, which pass through all three remainders
  // modulo 3 and so through each kind of final group.
  for (size_t n = 0; n <= all.size(); n += 7) {
    auto r = Base64URLDecode(Base64URLEncode(all.substr(0, n)));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, all.substr(0, n));
  }
  EXPECT_EQ(Base64StdEncode("\xfb\xff"), "+/8=");
  EXPECT_EQ(Base64StdEncode("f"), "Zg==");
}

TEST(Base64URL, RejectsPaddingBadCharactersAndLengths) {
  struct Case {
    const char* text;
    const char* want;
  };
  // The offset is that of the first bad byte, and line breaks are not skipped. A single character
  // left over holds only six bits, too few for a byte, and is reported at the start of its group:
  // 0 for "Z", 4 for "Zm9vY".
  const Case cases[] = {
      {"Zg==", "illegal base64 data at input byte 2"},
      {"Zm9v=", "illegal base64 data at input byte 4"},
      {"Zm+v", "illegal base64 data at input byte 2"},
      {"Zm/v", "illegal base64 data at input byte 2"},
      {"Zm9v Yg", "illegal base64 data at input byte 4"},
      {"Zm9v\nYg", "illegal base64 data at input byte 4"},
      {"Z", "illegal base64 data at input byte 0"},
      {"Zm9vY", "illegal base64 data at input byte 4"},
      {"\xc3\xa9", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto r = Base64URLDecode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.err().Text(), c.want) << c.text;
  }
}

TEST(UUID, ParsesAllFourTextForms) {
  const char* canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  for (const char* in :
       {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
        "6ba7b8109dad11d180b400c04fd430c8", "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
        "URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}"}) {
    auto r = ParseUUID(in);
    ASSERT_TRUE(r.ok()) << in << ": " << r.err().Text();
    EXPECT_EQ(FormatUUID(*r), canonical) << in;
    // Checking the first and last raw bytes pins the byte order without relying on FormatUUID.
    EXPECT_EQ((*r)[0], 0x6b);
    EXPECT_EQ((*r)[15], 0xc8);
  }
}

TEST(UUID, RejectsBadForms) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Lengths 35 and 37 match no form and fail on length; the later rows have a valid length but
  // wrong content. The + in the last row stands where a hex digit belongs, and a lenient number
  // parser could take it for a sign.
  const Case cases[] = {
      {"", "invalid UUID length: 0"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", "invalid UUID length: 35"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8a", "invalid UUID length: 37"},
      {"6ba7b810x9dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", "invalid UUID format"},
      {"6ba7b8109dad11d180b400c04fd430cz", "invalid UUID format"},
      {"(6ba7b810-9dad-11d1-80b4-00c04fd430c8)", "invalid UUID format"},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8]", "invalid UUID format"},
      {"urn:uuie:6ba7b810-9dad-11d1-80b4-00c04fd430c8", R"(invalid urn prefix: "urn:uuie:")"},
      {"6ba7b810-9dad-11d1-80b4-+0c04fd430c8", "invalid UUID format"},
  };
  for (const auto& c : cases) {
    auto r = ParseUUID(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.err().Text(), c.want) << c.in;
  }
}

TEST(UUID, RandomIsVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    UUID id = NewRandomUUID();
    // The version is the high half of byte 6, and the variant is the top two bits of byte 8, which
    // must be 10.
    EXPECT_EQ(id[6] >> 4, 4);
    EXPECT_EQ(id[8] & 0xC0, 0x80);
    std::string text = FormatUUID(id);
    auto back = ParseUUID(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, id);
    seen.insert(text);
  }
  // With 122 random bits in each UUID, a repeat within 100 draws would point to a broken random
  // source, not to chance.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace brm
