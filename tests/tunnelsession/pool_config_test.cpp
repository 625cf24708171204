/*
 * Checks how pool settings are read from environment variables, validated and reported when wrong.
 * Most tests go through Load, which replaces the process environment with a map, and then compare
 * the whole configuration or the error's key, value and text. Loading works in two stages: all
 * variables are parsed first, then their ranges are checked, and the first failure in each stage
 * decides the error. Tables cover the limits of each range from both sides. The last test reads
 * the real environment and is skipped when a pool variable is set there.
 */
#include "tunnelsession/pool_config.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace brm::tunnelsession {
namespace {

using Env = std::map<std::string, std::string>;

// A name absent from the map gives an empty string, which the loader treats as not set.
Result<PoolConfig> Load(const Env& env) {
  return LoadPoolConfigFromEnv([&](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });
}

TEST(PoolConfigTest, DefaultsWhenNothingIsSet) {
  // The fields are, in order, enabled, session size, credential-grade size, idle timeout, maximum
  // age and acquire timeout. The tables below use the same order.
  const PoolConfig want{true, 6, 1, 45s, 10min, 20s};
  EXPECT_EQ(DefaultPoolConfig(), want);
  EXPECT_TRUE(ValidatePoolConfig(want).ok());
  // A variable set to an empty string must give the same defaults as one that is missing.
  for (const Env& env :
       {Env{}, Env{{"BRM_SUBSTREAM_POOL_ENABLED", ""}, {"BRM_SUBSTREAM_POOL_MAX_AGE", ""}}}) {
    auto got = Load(env);
    ASSERT_TRUE(got.ok()) << got.err().Text();
    EXPECT_EQ(*got, want);
  }
}

TEST(PoolConfigTest, AcceptedValues) {
  struct Case {
    Env env;
    PoolConfig want;
  };
  // Each row lists only what it sets; the other wanted fields are the defaults. Sizes 16 and 4 are
  // both at their maximum and sum to exactly the allowed 20. A leading plus sign is accepted, so
  // "+1" is 1. Durations may mix units and fractions: "0.5m30s" is 30s plus 30s, which is the 1min
  // lower limit for the maximum age.
  const Case cases[] = {
      {{{"BRM_SUBSTREAM_POOL_ENABLED", "false"}}, {false, 6, 1, 45s, 10min, 20s}},
      {{{"BRM_SUBSTREAM_POOL_ENABLED", "0"}}, {false, 6, 1, 45s, 10min, 20s}},
      {{{"BRM_SUBSTREAM_POOL_ENABLED", "1"}}, {true, 6, 1, 45s, 10min, 20s}},
      {{{"BRM_SUBSTREAM_POOL_ENABLED", "true"}}, {true, 6, 1, 45s, 10min, 20s}},
      {{{"BRM_SUBSTREAM_POOL_SESSION_SIZE", "16"}, {"BRM_SUBSTREAM_POOL_CREDENTIAL_GRADE_SIZE", "4"}},
       {true, 16, 4, 45s, 10min, 20s}},
      {{{"BRM_SUBSTREAM_POOL_SESSION_SIZE", "+1"}, {"BRM_SUBSTREAM_POOL_CREDENTIAL_GRADE_SIZE", "1"}},
       {true, 1, 1, 45s, 10min, 20s}},
      {{{"BRM_SUBSTREAM_POOL_IDLE_TIMEOUT", "55s"},
        {"BRM_SUBSTREAM_POOL_MAX_AGE", "15m"},
        {"BRM_SUBSTREAM_POOL_ACQUIRE_TIMEOUT", "60s"}},
       {true, 6, 1, 55s, 15min, 60s}},
      {{{"BRM_SUBSTREAM_POOL_IDLE_TIMEOUT", "5s"},
        {"BRM_SUBSTREAM_POOL_MAX_AGE", "0.5m30s"},
        {"BRM_SUBSTREAM_POOL_ACQUIRE_TIMEOUT", "100ms"}},
       {true, 6, 1, 5s, 1min, 100ms}},
      // Ranges are checked even when the pools are off, so bad values never hide.
      {{{"BRM_SUBSTREAM_POOL_ENABLED", "0"}, {"BRM_SUBSTREAM_POOL_ACQUIRE_TIMEOUT", "1m"}},
       {false, 6, 1, 45s, 10min, 60s}},
  };
  for (const auto& c : cases) {
    auto got = Load(c.env);
    ASSERT_TRUE(got.ok()) << got.err().Text();
    // The label shows only the row's first variable in name order, since the map is sorted.
    EXPECT_EQ(*got, c.want) << c.env.begin()->first << "=" << c.env.begin()->second;
  }
}

TEST(PoolConfigTest, RejectedValues) {
  struct Case {
    Env env;
    const char* key;
    // What the error reports, which may differ from the input. Text that does not parse is
    // repeated as given, while a parsed duration outside its range is printed in normal form:
    // "4999ms" becomes "4.999s" and "1h" becomes "1h0m0s".
    const char* value;
    const char* text;
  };
  // The total is checked before the single sizes: 16 and 5 report the sum 21, although 5 alone is
  // also above its limit of 4. With 5 alone the sum is 6 + 5 = 11, so the credential-grade range
  // is reported. Likewise 17 + 1 = 18 and -3 + 4 = 1 pass the total and fail on the session size.
  // Two sizes of 9223372036854775807 must report 18446744073709551614, a sum that does not fit in
  // a signed 64-bit integer.
  const Case cases[] = {
      {{{"BRM_SUBSTREAM_POOL_ENABLED", "TRUE"}},
       "BRM_SUBSTREAM_POOL_ENABLED",
       "TRUE",
       "BRM_SUBSTREAM_POOL_ENABLED=\"TRUE\": must be true, false, 1, or 0"},
      {{{"BRM_SUBSTREAM_POOL_ENABLED", "yes"}, {"BRM_SUBSTREAM_POOL_SESSION_SIZE", "x"}},
       "BRM_SUBSTREAM_POOL_ENABLED",
       "yes",
       "BRM_SUBSTREAM_POOL_ENABLED=\"yes\": must be true, false, 1, or 0"},
      {{{"BRM_SUBSTREAM_POOL_SESSION_SIZE", " 6"}},
       "BRM_SUBSTREAM_POOL_SESSION_SIZE",
       " 6",
       "BRM_SUBSTREAM_POOL_SESSION_SIZE=\" 6\": must be an integer"},
      {{{"BRM_SUBSTREAM_POOL_CREDENTIAL_GRADE_SIZE", "1.0"}},
       "BRM_SUBSTREAM_POOL_CREDENTIAL_GRADE_SIZE",
       "1.0",
       "BRM_SUBSTREAM_POOL_CREDENTIAL_GRADE_SIZE=\"1.0\": must be an integer"},
      {{{"BRM_SUBSTREAM_POOL_SESSION_SIZE", "16"}, {"BRM_SUBSTREAM_POOL_CREDENTIAL_GRADE_SIZE", "5"}},
       "BRM_SUBSTREAM_POOL_TOTAL_SIZE",
       "21",
       "BRM_SUBSTREAM_POOL_TOTAL_SIZE=\"21\": configured session and credential-grade pool sizes must sum to "
       "<= 20"},
      {{{"BRM_SUBSTREAM_POOL_SESSION_SIZE", "9223372036854775807"},
        {"BRM_SUBSTREAM_POOL_CREDENTIAL_GRADE_SIZE", "9223372036854775807"}},
       "BRM_SUBSTREAM_POOL_TOTAL_SIZE",
       "18446744073709551614",
       "BRM_SUBSTREAM_POOL_TOTAL_SIZE=\"18446744073709551614\": configured session and credential-grade pool "
       "sizes must sum to <= 20"},
      {{{"BRM_SUBSTREAM_POOL_SESSION_SIZE", "17"}, {"BRM_SUBSTREAM_POOL_CREDENTIAL_GRADE_SIZE", "1"}},
       "BRM_SUBSTREAM_POOL_SESSION_SIZE",
       "17",
       "BRM_SUBSTREAM_POOL_SESSION_SIZE=\"17\": must be in range 1..16"},
      {{{"BRM_SUBSTREAM_POOL_SESSION_SIZE", "0"}},
       "BRM_SUBSTREAM_POOL_SESSION_SIZE",
       "0",
       "BRM_SUBSTREAM_POOL_SESSION_SIZE=\"0\": must be in range 1..16"},
      {{{"BRM_SUBSTREAM_POOL_SESSION_SIZE", "-3"}, {"BRM_SUBSTREAM_POOL_CREDENTIAL_GRADE_SIZE", "4"}},
       "BRM_SUBSTREAM_POOL_SESSION_SIZE",
       "-3",
       "BRM_SUBSTREAM_POOL_SESSION_SIZE=\"-3\": must be in range 1..16"},
      {{{"BRM_SUBSTREAM_POOL_CREDENTIAL_GRADE_SIZE", "0"}},
       "BRM_SUBSTREAM_POOL_CREDENTIAL_GRADE_SIZE",
       "0",
       "BRM_SUBSTREAM_POOL_CREDENTIAL_GRADE_SIZE=\"0\": must be in range 1..4"},
      {{{"BRM_SUBSTREAM_POOL_CREDENTIAL_GRADE_SIZE", "5"}},
       "BRM_SUBSTREAM_POOL_CREDENTIAL_GRADE_SIZE",
       "5",
       "BRM_SUBSTREAM_POOL_CREDENTIAL_GRADE_SIZE=\"5\": must be in range 1..4"},
      {{{"BRM_SUBSTREAM_POOL_IDLE_TIMEOUT", "56s"}},
       "BRM_SUBSTREAM_POOL_IDLE_TIMEOUT",
       "56s",
       "BRM_SUBSTREAM_POOL_IDLE_TIMEOUT=\"56s\": must be in range 5s..55s and lower than the 60s server idle "
       "timeout"},
      {{{"BRM_SUBSTREAM_POOL_IDLE_TIMEOUT", "4999ms"}},
       "BRM_SUBSTREAM_POOL_IDLE_TIMEOUT",
       "4.999s",
       "BRM_SUBSTREAM_POOL_IDLE_TIMEOUT=\"4.999s\": must be in range 5s..55s and lower than the 60s server "
       "idle "
       "timeout"},
      {{{"BRM_SUBSTREAM_POOL_IDLE_TIMEOUT", "60"}},
       "BRM_SUBSTREAM_POOL_IDLE_TIMEOUT",
       "60",
       "BRM_SUBSTREAM_POOL_IDLE_TIMEOUT=\"60\": must be a duration"},
      {{{"BRM_SUBSTREAM_POOL_MAX_AGE", "15m1s"}},
       "BRM_SUBSTREAM_POOL_MAX_AGE",
       "15m1s",
       "BRM_SUBSTREAM_POOL_MAX_AGE=\"15m1s\": must be in range 1m..15m to protect the revocation SLO hard "
       "cap "
       "15m"},
      {{{"BRM_SUBSTREAM_POOL_MAX_AGE", "59s"}},
       "BRM_SUBSTREAM_POOL_MAX_AGE",
       "59s",
       "BRM_SUBSTREAM_POOL_MAX_AGE=\"59s\": must be in range 1m..15m to protect the revocation SLO hard cap "
       "15m"},
      {{{"BRM_SUBSTREAM_POOL_MAX_AGE", "1h"}},
       "BRM_SUBSTREAM_POOL_MAX_AGE",
       "1h0m0s",
       "BRM_SUBSTREAM_POOL_MAX_AGE=\"1h0m0s\": must be in range 1m..15m to protect the revocation SLO hard "
       "cap "
       "15m"},
      {{{"BRM_SUBSTREAM_POOL_MAX_AGE", "10 m"}},
       "BRM_SUBSTREAM_POOL_MAX_AGE",
       "10 m",
       "BRM_SUBSTREAM_POOL_MAX_AGE=\"10 m\": must be a duration"},
      {{{"BRM_SUBSTREAM_POOL_ACQUIRE_TIMEOUT", "60.001s"}},
       "BRM_SUBSTREAM_POOL_ACQUIRE_TIMEOUT",
       "1m0.001s",
       "BRM_SUBSTREAM_POOL_ACQUIRE_TIMEOUT=\"1m0.001s\": must be in range 100ms..60s"},
      {{{"BRM_SUBSTREAM_POOL_ACQUIRE_TIMEOUT", "99ms"}},
       "BRM_SUBSTREAM_POOL_ACQUIRE_TIMEOUT",
       "99ms",
       "BRM_SUBSTREAM_POOL_ACQUIRE_TIMEOUT=\"99ms\": must be in range 100ms..60s"},
      {{{"BRM_SUBSTREAM_POOL_ACQUIRE_TIMEOUT", "-1s"}},
       "BRM_SUBSTREAM_POOL_ACQUIRE_TIMEOUT",
       "-1s",
       "BRM_SUBSTREAM_POOL_ACQUIRE_TIMEOUT=\"-1s\": must be in range 100ms..60s"},
      // Parsing stops at the first bad variable, in the documented order.
      {{{"BRM_SUBSTREAM_POOL_IDLE_TIMEOUT", "x"}, {"BRM_SUBSTREAM_POOL_ACQUIRE_TIMEOUT", "y"}},
       "BRM_SUBSTREAM_POOL_IDLE_TIMEOUT",
       "x",
       "BRM_SUBSTREAM_POOL_IDLE_TIMEOUT=\"x\": must be a duration"},
      {{{"BRM_SUBSTREAM_POOL_SESSION_SIZE", "0"}, {"BRM_SUBSTREAM_POOL_MAX_AGE", "y"}},
       "BRM_SUBSTREAM_POOL_MAX_AGE",
       "y",
       "BRM_SUBSTREAM_POOL_MAX_AGE=\"y\": must be a duration"},
  };
  // The last row shows the two stages: a session size of 0 is out of range, but the maximum age
  // "y" does not parse and is reported first.
  for (const auto& c : cases) {
    auto got = Load(c.env);
    ASSERT_FALSE(got.ok()) << c.text;
    const PoolConfigError* pe = got.err().As<PoolConfigError>();
    // Must stop the test here, because the checks below read through the pointer.
    ASSERT_NE(pe, nullptr) << c.text;
    EXPECT_EQ(pe->Key, c.key);
    EXPECT_EQ(pe->Value, c.value);
    EXPECT_EQ(got.err().Text(), c.text);
  }
}

TEST(PoolConfigTest, ValidateChecksInOrderAndTextForms) {
  PoolConfig c = DefaultPoolConfig();
  // Two bad fields at once: the total 0 + 1 = 1 passes, and then the session size is reported
  // ahead of the maximum age.
  c.SessionSize = 0;
  c.MaxAge = 0s;
  Error err = ValidatePoolConfig(c);
  ASSERT_NE(err.As<PoolConfigError>(), nullptr);
  EXPECT_EQ(err.As<PoolConfigError>()->Key, "BRM_SUBSTREAM_POOL_SESSION_SIZE");

  // Starts again from the defaults, so that the zero idle timeout is the only fault.
  c = DefaultPoolConfig();
  c.IdleTimeout = 0s;
  EXPECT_EQ(
      ValidatePoolConfig(c).Text(),
      "BRM_SUBSTREAM_POOL_IDLE_TIMEOUT=\"0s\": must be in range 5s..55s and lower than the 60s server idle "
      "timeout");
  // The zero configuration is not usable.
  EXPECT_FALSE(ValidatePoolConfig(PoolConfig{}).ok());

  // An empty value leaves out the equals sign and the quotes altogether.
  EXPECT_EQ(NewPoolConfigError("K", "", "why").Text(), "K: why");
  // Quotes and newlines inside a value are escaped, so the message stays on one line.
  EXPECT_EQ(NewPoolConfigError("K", "a\"b\n", "why").Text(), "K=\"a\\\"b\\n\": why");
}

TEST(PoolConfigTest, ProcessEnvironment) {
  // Only the default path: the process environment is shared by every test.
  if (std::getenv("BRM_SUBSTREAM_POOL_ENABLED") || std::getenv("BRM_SUBSTREAM_POOL_SESSION_SIZE") ||
      std::getenv("BRM_SUBSTREAM_POOL_CREDENTIAL_GRADE_SIZE") ||
      std::getenv("BRM_SUBSTREAM_POOL_IDLE_TIMEOUT") || std::getenv("BRM_SUBSTREAM_POOL_MAX_AGE") ||
      std::getenv("BRM_SUBSTREAM_POOL_ACQUIRE_TIMEOUT")) {
    // A variable that is set but empty also skips the test, since getenv returns a non-null
    // pointer for it.
    GTEST_SKIP() << "pool variables set in the environment";
  }
  // Called without a lookup function, so it reads the process environment itself.
  auto got = LoadPoolConfigFromEnv();
  ASSERT_TRUE(got.ok()) << got.err().Text();
  EXPECT_EQ(*got, DefaultPoolConfig());
}

}  // namespace
}  // namespace brm::tunnelsession
