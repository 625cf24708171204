/*
 * Builds the pool settings in three steps: built-in defaults, one environment override per field,
 * then range checks over the result. The parse helpers leave a field untouched when its variable
 * is empty, so the defaults must be in place before they run. A failure becomes a PoolConfigError
 * with the key, the offending value and the reason, and the first one ends the load. Variables are
 * read through an EnvLookup, so the process environment and a substitute source take the same
 * path.
 */
#include "tunnelsession/pool_config.h"

#include <fmt/format.h>

#include <cstdlib>

#include "base/strings.h"

namespace brm::tunnelsession {

std::string PoolConfigError::Text() const {
  if (Value.empty()) return fmt::format("{}: {}", Key, Reason);
  return fmt::format("{}={}: {}", Key, Quote(Value), Reason);
}

Error NewPoolConfigError(std::string key, std::string value, std::string reason) {
  PoolConfigError rec{std::move(key), std::move(value), std::move(reason)};
  // Rendered while rec still owns its strings; after the move into Error::Typed they would be
  // gone.
  std::string text = rec.Text();
  return Error::Typed(std::move(rec), std::move(text));
}

PoolConfig DefaultPoolConfig() {
  return PoolConfig{
      .Enabled = true,
      .SessionSize = 6,
      .CredentialGradeSize = 1,
      .IdleTimeout = 45s,
      .MaxAge = 10min,
      .AcquireTimeout = 20s,
  };
}

namespace {

// Matches four exact spellings: "TRUE" or "yes" is an error, not false.
Error parsePoolBool(const EnvLookup& lookup, const char* key, bool* out) {
  std::string raw = lookup(key);
  if (raw.empty()) return {};
  if (raw == "true" || raw == "1") {
    *out = true;
  } else if (raw == "false" || raw == "0") {
    *out = false;
  } else {
    return NewPoolConfigError(key, raw, "must be true, false, 1, or 0");
  }
  return {};
}

// Checks the syntax only: "-3" parses here and is refused later by ValidatePoolConfig.
Error parsePoolInt(const EnvLookup& lookup, const char* key, int64_t* out) {
  std::string raw = lookup(key);
  if (raw.empty()) return {};
  auto v = ParseInt64(raw);
  if (!v.ok()) return NewPoolConfigError(key, raw, "must be an integer");
  *out = *v;
  return {};
}

Error parsePoolDuration(const EnvLookup& lookup, const char* key, Duration* out) {
  std::string raw = lookup(key);
  if (raw.empty()) return {};
  auto v = ParseDuration(raw);
  if (!v.ok()) return NewPoolConfigError(key, raw, "must be a duration");
  *out = *v;
  return {};
}

// Both ends are allowed: with 5s..55s, 55s passes and 56s fails. The error shows the formatted
// duration, not the text that was read.
Error checkRange(const char* key, Duration v, Duration lo, Duration hi, const char* reason) {
  if (v < lo || v > hi) return NewPoolConfigError(key, FormatDuration(v), reason);
  return {};
}

}  // namespace

Error ValidatePoolConfig(const PoolConfig& c) {
  // Summed without overflow: two huge sizes must not wrap around and pass.
  __int128 total = static_cast<__int128>(c.SessionSize) + c.CredentialGradeSize;
  // The sum comes first, so sizes 17 and 4 are reported as a total of 21 under kPoolTotalSizeKey,
  // not as a bad session size. A negative size can hide an excess, as 25 and -10 sum to 15; the
  // range checks below catch that.
  if (total > 20) {
    // std::to_string takes no __int128. The cast loses nothing: total is above 20 here, and two
    // int64_t values sum to less than 2^64.
    return NewPoolConfigError(kPoolTotalSizeKey, std::to_string(static_cast<uint64_t>(total)),
                              "configured session and credential-grade pool sizes must sum to <= 20");
  }
  if (c.SessionSize < 1 || c.SessionSize > 16) {
    return NewPoolConfigError(kEnvPoolSessionSize, std::to_string(c.SessionSize), "must be in range 1..16");
  }
  if (c.CredentialGradeSize < 1 || c.CredentialGradeSize > 4) {
    return NewPoolConfigError(kEnvPoolCredentialGradeSize, std::to_string(c.CredentialGradeSize),
                              "must be in range 1..4");
  }
  if (Error e = checkRange(kEnvPoolIdleTimeout, c.IdleTimeout, 5s, 55s,
                           "must be in range 5s..55s and lower than the 60s server idle timeout");
      !e.ok()) {
    return e;
  }
  if (Error e = checkRange(kEnvPoolMaxAge, c.MaxAge, 1min, 15min,
                           "must be in range 1m..15m to protect the revocation SLO hard cap 15m");
      !e.ok()) {
    return e;
  }
  return checkRange(kEnvPoolAcquireTimeout, c.AcquireTimeout, 100ms, 60s, "must be in range 100ms..60s");
}

Result<PoolConfig> LoadPoolConfigFromEnv(const EnvLookup& lookup) {
  PoolConfig c = DefaultPoolConfig();
  if (Error e = parsePoolBool(lookup, kEnvPoolEnabled, &c.Enabled); !e.ok()) return e;
  if (Error e = parsePoolInt(lookup, kEnvPoolSessionSize, &c.SessionSize); !e.ok()) return e;
  if (Error e = parsePoolInt(lookup, kEnvPoolCredentialGradeSize, &c.CredentialGradeSize); !e.ok()) return e;
  if (Error e = parsePoolDuration(lookup, kEnvPoolIdleTimeout, &c.IdleTimeout); !e.ok()) return e;
  if (Error e = parsePoolDuration(lookup, kEnvPoolMaxAge, &c.MaxAge); !e.ok()) return e;
  if (Error e = parsePoolDuration(lookup, kEnvPoolAcquireTimeout, &c.AcquireTimeout); !e.ok()) return e;
  // Runs even when Enabled is false, so an out-of-range size fails the load with the pools
  // switched off.
  if (Error e = ValidatePoolConfig(c); !e.ok()) return e;
  return c;
}

Result<PoolConfig> LoadPoolConfigFromEnv() {
  return LoadPoolConfigFromEnv([](const std::string& name) -> std::string {
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    // The empty string then means "keep the default".
    const char* v = std::getenv(name.c_str());
    return v ? std::string(v) : std::string();
  });
}

}  // namespace brm::tunnelsession
