// Settings of the substream pools: built-in defaults, overrides from the
// BRM_SUBSTREAM_POOL_* environment variables, and the fixed ranges every
// value must lie in.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/time.h"

namespace brm::tunnelsession {

inline constexpr const char* kEnvPoolEnabled = "BRM_SUBSTREAM_POOL_ENABLED";
inline constexpr const char* kEnvPoolSessionSize = "BRM_SUBSTREAM_POOL_SESSION_SIZE";
inline constexpr const char* kEnvPoolCredentialGradeSize = "BRM_SUBSTREAM_POOL_CREDENTIAL_GRADE_SIZE";
inline constexpr const char* kEnvPoolIdleTimeout = "BRM_SUBSTREAM_POOL_IDLE_TIMEOUT";
inline constexpr const char* kEnvPoolMaxAge = "BRM_SUBSTREAM_POOL_MAX_AGE";
inline constexpr const char* kEnvPoolAcquireTimeout = "BRM_SUBSTREAM_POOL_ACQUIRE_TIMEOUT";
// Names the combined size rule only; it is never read.
inline constexpr const char* kPoolTotalSizeKey = "BRM_SUBSTREAM_POOL_TOTAL_SIZE";

// A value-initialised PoolConfig is all zero; DefaultPoolConfig() gives the
// built-in settings. When Enabled is false the engine runs without pools.
struct PoolConfig {
  bool Enabled = false;
  int64_t SessionSize = 0;          // 1..16
  int64_t CredentialGradeSize = 0;  // 1..4; with SessionSize at most 20
  Duration IdleTimeout{0};          // 5s..55s
  Duration MaxAge{0};               // 1m..15m
  Duration AcquireTimeout{0};       // 100ms..60s

  bool operator==(const PoolConfig&) const = default;
};

// The typed record of every pool setting failure; find it with
// err.As<tunnelsession::PoolConfigError>().
struct PoolConfigError {
  std::string Key;
  std::string Value;
  std::string Reason;

  // `Key="Value": Reason` (value quoted with escapes), or `Key: Reason` when
  // Value is empty.
  std::string Text() const;
};

Error NewPoolConfigError(std::string key, std::string value, std::string reason);

// Enabled, sizes 6 and 1, idle time-out 45s, maximum age 10m, acquire
// time-out 20s.
PoolConfig DefaultPoolConfig();

// The value of an environment variable; "" for one that is unset.
using EnvLookup = std::function<std::string(const std::string& name)>;

// The defaults overridden by the variables that are set and not empty, then
// validated; stops at the first error, which is a PoolConfigError. There is
// no configuration on error, so nothing partially applied can be used.
Result<PoolConfig> LoadPoolConfigFromEnv();
// The same with the variables taken from lookup instead of the process
// environment.
Result<PoolConfig> LoadPoolConfigFromEnv(const EnvLookup& lookup);

// The first violated rule as a PoolConfigError (the size sum, then each
// field's range in field order), or no error. Enabled does not matter.
Error ValidatePoolConfig(const PoolConfig& config);

}  // namespace brm::tunnelsession
