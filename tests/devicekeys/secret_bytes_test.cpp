#include "devicekeys/secret_bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace brm::devicekeys {
namespace {

TEST(SecretBytes, GrowsTruncatesAndMoves) {
  SecretBytes b;
  EXPECT_TRUE(b.empty());
  std::string want;
  for (int i = 0; i < 100; ++i) {  // many growths: the old buffers are wiped and freed
    std::string piece(static_cast<size_t>(i % 7 + 1), static_cast<char>('a' + i % 26));
    b.Append(piece);
    want += piece;
  }
  EXPECT_EQ(b.view(), want);
  b.Truncate(5);
  EXPECT_EQ(b.view(), want.substr(0, 5));
  b.Truncate(50);  // never grows
  EXPECT_EQ(b.size(), 5u);

  SecretBytes moved(std::move(b));
  EXPECT_EQ(moved.view(), want.substr(0, 5));
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move): moved-from state is specified
  SecretBytes assigned(std::string_view("xyz"));
  assigned = std::move(moved);
  EXPECT_EQ(assigned.view(), want.substr(0, 5));
  assigned.Clear();
  EXPECT_TRUE(assigned.empty());
  EXPECT_EQ(SecretBytes(4).view(), std::string(4, '\0'));
}

}  // namespace
}  // namespace brm::devicekeys
