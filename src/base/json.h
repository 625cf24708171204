// Strict JSON reading on top of nlohmann-json.
//
// ParseJSON reads exactly one JSON value with the checks the wire formats
// need and the library does not make by itself: duplicate keys, bytes after
// the value, size and nesting limits. Every failure is a brm::Error with a
// short text; no exception leaves this file.
//
// JSONObjectDecoder binds the members of one JSON object to variables, in
// the manner of a struct decoder: declared fields with a target and a
// required flag, exact or case-insensitive key matching, unknown keys an
// error unless allowed, and type mismatches reported with the key's name.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace brm {

using JSON = nlohmann::ordered_json;

struct JSONReadOptions {
  // A key that appears twice in one object is an error (the library would
  // silently keep the last one).
  bool reject_duplicate_keys = true;
  // true: bytes after the first complete value are not examined at all.
  // false: only white space may follow it.
  bool ignore_trailing = false;
  // Largest accepted input in bytes; 0 means no limit.
  size_t max_size = 0;
  // Deepest accepted nesting of arrays and objects ("[]" is depth 1);
  // 0 means no limit.
  int max_depth = 10000;
};

// Errors read:
//   "unexpected end of JSON input"
//   "invalid character 'x' after top-level value"
//   "json: duplicate key \"k\""
//   "json: nesting depth exceeds N"
//   "json: input of N bytes exceeds the limit of M bytes"
//   "json: syntax error at byte offset N: <what the reader saw>"
Result<JSON> ParseJSON(std::string_view text, const JSONReadOptions& options = {});

// The JSON kind of a value as the error texts name it: "object", "array",
// "string", "number", "bool", "null".
std::string JSONKind(const JSON& value);

class JSONObjectDecoder {
 public:
  enum class KeyMatch {
    kExact,
    // An exact match wins; otherwise the first field whose name equals the
    // key without regard to ASCII letter case.
    kCaseInsensitive,
  };
  // Decodes a member value into whatever the caller needs (nested objects,
  // enumerations); the returned error is reported as is.
  using Custom = std::function<Error(const JSON& value)>;

  explicit JSONObjectDecoder(KeyMatch match = KeyMatch::kExact) : match_(match) {}

  // Unknown keys are an error by default ("json: unknown field \"k\"").
  JSONObjectDecoder& AllowUnknownKeys(bool allow = true);
  // By default a null member leaves its target untouched and counts as
  // absent; with this, a null member is an error.
  JSONObjectDecoder& RejectNull(bool reject = true);

  // `present`, when given, is set to whether the key occurred (with a value
  // other than an accepted null).
  JSONObjectDecoder& Field(std::string name, std::string* target, bool required = false,
                           bool* present = nullptr);
  JSONObjectDecoder& Field(std::string name, int64_t* target, bool required = false, bool* present = nullptr);
  JSONObjectDecoder& Field(std::string name, int* target, bool required = false, bool* present = nullptr);
  JSONObjectDecoder& Field(std::string name, uint64_t* target, bool required = false,
                           bool* present = nullptr);
  JSONObjectDecoder& Field(std::string name, double* target, bool required = false, bool* present = nullptr);
  JSONObjectDecoder& Field(std::string name, bool* target, bool required = false, bool* present = nullptr);
  JSONObjectDecoder& Field(std::string name, std::vector<std::string>* target, bool required = false,
                           bool* present = nullptr);
  // Any JSON value, copied as it stands.
  JSONObjectDecoder& Field(std::string name, JSON* target, bool required = false, bool* present = nullptr);
  JSONObjectDecoder& Field(std::string name, Custom decode, bool required = false, bool* present = nullptr);

  // Errors read:
  //   "json: cannot unmarshal array into object"
  //   "json: unknown field \"k\""
  //   "json: cannot unmarshal string into field \"k\" of type int64"
  //   "json: cannot unmarshal number 1.5 into field \"k\" of type int64"
  //   "json: null value for field \"k\""
  //   "json: missing required field \"k\""
  // Targets of members decoded before an error keep their new values.
  Error Decode(const JSON& value) const;

 private:
  using Target = std::variant<std::string*, int64_t*, int*, uint64_t*, double*, bool*,
                              std::vector<std::string>*, JSON*, Custom>;
  struct FieldSpec {
    std::string name;
    Target target;
    bool required;
    bool* present;
  };
  JSONObjectDecoder& Add(std::string name, Target target, bool required, bool* present);
  const FieldSpec* Find(const std::string& key) const;
  Error Assign(const FieldSpec& f, const std::string& key, const JSON& value) const;

  KeyMatch match_;
  bool allow_unknown_ = false;
  bool reject_null_ = false;
  std::vector<FieldSpec> fields_;
};

// ParseJSON followed by JSONObjectDecoder::Decode.
Error DecodeJSONObject(std::string_view text, const JSONReadOptions& options,
                       const JSONObjectDecoder& decoder);

}  // namespace brm
