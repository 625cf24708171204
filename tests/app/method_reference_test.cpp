// The README's table of stdio methods is the newcomer's reference: every
// method the page can call has its row there, and no row names a method
// that does not exist.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "app/bindings.h"

namespace brm::app {
namespace {

TEST(MethodReference, ReadmeListsExactlyTheBoundMethods) {
  std::ifstream in(BRM_SOURCE_DIR "/README.md");
  ASSERT_TRUE(in) << "README.md not found beside the sources";
  std::stringstream text;
  text << in.rdbuf();

  // Rows of the method table: "| `Name` | arguments | result |".
  std::set<std::string> documented;
  std::regex row(R"(^\| `([A-Z][A-Za-z]*)` \|)", std::regex::multiline);
  std::string readme = text.str();
  for (std::sregex_iterator it(readme.begin(), readme.end(), row), end; it != end; ++it) {
    documented.insert((*it)[1]);
  }

  auto names = BuildMethodTable(NewApp()).Names();
  std::set<std::string> bound(names.begin(), names.end());
  ASSERT_FALSE(bound.empty());
  for (const auto& m : bound) EXPECT_TRUE(documented.count(m)) << m << " has no row in README's method table";
  for (const auto& m : documented)
    EXPECT_TRUE(bound.count(m)) << "README lists " << m << ", which is not bound";
}

}  // namespace
}  // namespace brm::app
