/*
 * Parses JSON text into a document under limits on size, depth and duplicate keys, then decodes an
 * object's members into typed C++ variables. ParseJSON drives the library's SAX parser with an
 * iterator that reports its position to the Builder, which turns events into a tree and failures
 * into error texts. JSONObjectDecoder works on the finished tree: fields are registered first,
 * then Decode matches members to them, converts the values and finally checks the required ones.
 */
#include "base/json.h"

#include <fmt/format.h>

#include <cstddef>
#include <iterator>
#include <limits>
#include <set>
#include <type_traits>
#include <utility>

#include "base/strings.h"

namespace brm {

namespace {

// Walks the input for the library's lexer and notes how far it read and
// whether it reached the end: an error raised there means the text was cut
// short.
struct EndNotingIterator {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  // Both pointers lead into the Builder, so every copy the lexer makes of the iterator reports to
  // the same place. They are null in the end iterator, which only marks a position.
  bool* reached_end = nullptr;
  const char** read_to = nullptr;  // one past the last byte handed out

  reference operator*() const { return *p; }
  EndNotingIterator& operator++() {
    ++p;
    if (read_to) *read_to = p;
    return *this;
  }
  EndNotingIterator operator++(int) {
    EndNotingIterator old = *this;
    ++*this;
    return old;
  }
  // The lexer compares with the end before it takes a byte, so equality means that it wanted more
  // than there was. The flag used is the left operand's, so the reading iterator has to stand on
  // the left. Once set, it stays set.
  bool operator==(const EndNotingIterator& o) const {
    bool eq = p == o.p;
    if (eq && reached_end) *reached_end = true;
    return eq;
  }
  bool operator!=(const EndNotingIterator& o) const { return !(*this == o); }
};

// Builds the document from SAX events so that duplicate keys and depth can be
// checked token by token; the library's own DOM parser would keep the last
// duplicate silently.
class Builder {
 public:
  // These names and signatures are the ones the library's SAX parser calls. Returning false stops
  // the parse, with the reason left in err_.
  bool null() { return Put(JSON(nullptr)); }
  bool boolean(bool v) { return Put(JSON(v)); }
  bool number_integer(JSON::number_integer_t v) { return Put(JSON(v)); }
  bool number_unsigned(JSON::number_unsigned_t v) { return Put(JSON(v)); }
  bool number_float(JSON::number_float_t v, const JSON::string_t&) { return Put(JSON(v)); }
  bool string(JSON::string_t& v) { return Put(JSON(std::move(v))); }
  bool binary(JSON::binary_t&) { return Fail(Error::New("json: unexpected binary value")); }

  bool start_object(std::size_t) { return Open(JSON::object()); }
  // Keeps the key until its value arrives and Place needs it. The key set belongs to one Level, so
  // the same key may occur again in a nested or neighbouring object. The insert copies k and
  // therefore has to come before the move.
  bool key(JSON::string_t& k) {
    Level& top = stack_.back();
    if (opts_.reject_duplicate_keys && !top.keys.insert(k).second)
      return Fail(Error::New("json: duplicate key " + Quote(k)));
    top.key = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(JSON::array()); }
  bool end_array() { return Close(); }

  // Called for the parser's own errors only; when an event returns false, the parser just stops,
  // so a text set by Fail is not overwritten.
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) {
    err_ = SyntaxError(pos, ex.what());
    return false;
  }

  // Holds a reference to the options and a view of the text, so both must outlive the Builder.
  explicit Builder(const JSONReadOptions& o, std::string_view text)
      : opts_(o), text_(text), read_to_(text.data()) {}
  Error& err() { return err_; }
  bool* reached_end() { return &reached_end_; }
  const char** read_to() { return &read_to_; }
  JSON& root() { return root_; }

 private:
  // One open container: value points into the tree under root_, key waits for its value, and keys
  // is filled only when duplicates are refused.
  struct Level {
    JSON* value;
    std::string key;
    std::set<std::string> keys;
  };

  bool Fail(Error e) {
    err_ = std::move(e);
    return false;
  }

  // Places v in the innermost open container (or as the root) and returns
  // where it now lives. Only the innermost container grows, so the pointers
  // held for the outer ones stay valid.
  JSON* Place(JSON v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Level& top = stack_.back();
    if (top.value->is_array()) {
      top.value->push_back(std::move(v));
      return &top.value->back();
    }
    // With duplicates allowed, a repeated key reaches the same slot and the last value wins:
    // {"a":1,"a":2} gives 2.
    JSON& slot = (*top.value)[top.key];
    slot = std::move(v);
    return &slot;
  }
  bool Put(JSON v) {
    // Asked before the move, which leaves v without its type.
    bool number = v.is_number();
    Place(std::move(v));
    // An empty stack here means that the root is a scalar. In "12 x" the lexer has already taken
    // the space after 12, so the value ends at read_to_ - 1; in "true x" it ends at read_to_
    // itself.
    if (stack_.empty()) {
      // A number is only known to end when the lexer has read the byte after
      // it (unless the input ended there).
      Complete(number && !reached_end_ ? read_to_ - 1 : read_to_);
    }
    return true;
  }
  // The closing bracket is the last byte read, so the end of the root needs no correction as it
  // does for numbers.
  bool Close() {
    stack_.pop_back();
    if (stack_.empty()) Complete(read_to_);
    return true;
  }
  void Complete(const char* end) {
    complete_ = true;
    value_end_ = end;
  }
  bool Open(JSON container) {
    // Counts the containers already open, before the new one is placed. With max_depth 2, [[1]]
    // passes and [[[1]]] fails at the third bracket. Zero or less turns the limit off.
    if (opts_.max_depth > 0 && static_cast<int>(stack_.size()) >= opts_.max_depth)
      return Fail(Error::New(fmt::format("json: nesting depth exceeds {}", opts_.max_depth)));
    JSON* p = Place(std::move(container));
    stack_.push_back(Level{p, {}, {}});
    return true;
  }

  // Tries three explanations in order: extra text after a whole value, input cut short, and
  // otherwise the library's message without its prefix. The order matters: in "1 2" the lexer
  // meets the end while reading the 2, so asking about the end first would report a cut-off input
  // instead of the stray '2'.
  Error SyntaxError(std::size_t pos, const std::string& what) const {
    if (complete_) {
      // The value was whole; what follows it is the first byte after it
      // that is not white space.
      const char* c = value_end_;
      while (c < text_.data() + text_.size() && (*c == ' ' || *c == '\t' || *c == '\r' || *c == '\n')) ++c;
      if (c < text_.data() + text_.size()) {
        return Error::New(fmt::format("invalid character {} after top-level value", QuoteChar(*c)));
      }
    }
    if (reached_end_ || what.find("unexpected end of input") != std::string::npos) {
      return Error::New("unexpected end of JSON input");
    }
    // "[json.exception.parse_error.101] parse error at line 1, column 5: rest"
    size_t colon = what.find(": ");
    std::string rest = colon == std::string::npos ? what : what.substr(colon + 2);
    // The library counts bytes from 1, so its position 5 becomes offset 4. Zero is kept as it is,
    // since subtracting from an unsigned zero would wrap round.
    return Error::New(fmt::format("json: syntax error at byte offset {}: {}", pos == 0 ? 0 : pos - 1, rest));
  }

  // Swaps the first and last character of Quote's result for single quotes. The two quote
  // characters have cases of their own, because which of them needs escaping depends on the quotes
  // around it.
  static std::string QuoteChar(char c) {
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    std::string q = Quote(std::string_view(&c, 1));
    return "'" + q.substr(1, q.size() - 2) + "'";
  }

  const JSONReadOptions& opts_;
  std::string_view text_;
  const char* read_to_;
  bool complete_ = false;  // the root value has been read in full
  const char* value_end_ = nullptr;
  bool reached_end_ = false;
  // The Level pointers in stack_ lead into this member, so a Builder must not be copied or moved
  // during a parse.
  JSON root_;
  std::vector<Level> stack_;
  Error err_;
};

// Integer target type names in error texts.
template <class T>
const char* IntegerTypeName() {
  if constexpr (std::is_same_v<T, int64_t>) {
    return "int64";
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return "uint64";
  } else {
    return "int";
  }
}

// Takes the key as spelled in the input, which may differ in case from the registered name. An int
// field given 1.5 is described as "number 1.5" and "type int".
Error Mismatch(const std::string& key, const JSON& value, const std::string& type) {
  std::string what = JSONKind(value);
  // A number of the wrong form or range is shown, as it is the likelier mistake.
  if (value.is_number()) what += " " + value.dump();
  return Error::New(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", what, Quote(key), type));
}

// Writes to out only if v is an integer that T can hold; 3.0 is stored as a float and refused. The
// unsigned test has to come first, because is_number_integer() is true for unsigned values too,
// and reading a large one as int64_t would change it. For a 32-bit int, 2147483647 passes and
// 2147483648 does not.
template <class T>
bool ToInteger(const JSON& v, T* out) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    *out = static_cast<T>(u);
    return true;
  }
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0) return false;
    } else {
      if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return false;
    }
    *out = static_cast<T>(i);
    return true;
  }
  return false;
}

}  // namespace

Result<JSON> ParseJSON(std::string_view text, const JSONReadOptions& options) {
  // Checked before any parsing, so an oversized text costs no work; a limit of zero means none.
  if (options.max_size > 0 && text.size() > options.max_size) {
    return Error::New(
        fmt::format("json: input of {} bytes exceeds the limit of {} bytes", text.size(), options.max_size));
  }
  Builder b(options, text);
  bool ok;
  try {
    EndNotingIterator first{text.data(), b.reached_end(), b.read_to()};
    EndNotingIterator last{text.data() + text.size(), nullptr, nullptr};
    // The last argument is the library's strict mode, which demands the end of input after the
    // root value.
    ok = JSON::sax_parse(first, last, &b, JSON::input_format_t::json, !options.ignore_trailing);
  } catch (const std::exception& e) {
    return Error::New(fmt::format("json: {}", e.what()));
  }
  if (!ok || !b.err().ok()) {
    if (!b.err().ok()) return b.err();
    return Error::New("json: invalid input");
  }
  // root() returns a reference, so without the move the whole tree would be copied.
  return std::move(b.root());
}

std::string JSONKind(const JSON& v) {
  switch (v.type()) {
    case JSON::value_t::object:
      return "object";
    case JSON::value_t::array:
      return "array";
    case JSON::value_t::string:
      return "string";
    case JSON::value_t::boolean:
      return "bool";
    case JSON::value_t::null:
      return "null";
    case JSON::value_t::number_integer:
    case JSON::value_t::number_unsigned:
    case JSON::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

JSONObjectDecoder& JSONObjectDecoder::AllowUnknownKeys(bool allow) {
  allow_unknown_ = allow;
  return *this;
}

JSONObjectDecoder& JSONObjectDecoder::RejectNull(bool reject) {
  reject_null_ = reject;
  return *this;
}

// Every Field overload ends here, and the type of its target selects the branch that Assign takes
// later. Targets and present flags are kept as plain pointers, so they must still exist whenever
// Decode runs.
JSONObjectDecoder& JSONObjectDecoder::Add(std::string name, Target target, bool required, bool* present) {
  fields_.push_back(FieldSpec{std::move(name), std::move(target), required, present});
  return *this;
}

JSONObjectDecoder& JSONObjectDecoder::Field(std::string name, std::string* t, bool required, bool* present) {
  return Add(std::move(name), t, required, present);
}
JSONObjectDecoder& JSONObjectDecoder::Field(std::string name, int64_t* t, bool required, bool* present) {
  return Add(std::move(name), t, required, present);
}
JSONObjectDecoder& JSONObjectDecoder::Field(std::string name, int* t, bool required, bool* present) {
  return Add(std::move(name), t, required, present);
}
JSONObjectDecoder& JSONObjectDecoder::Field(std::string name, uint64_t* t, bool required, bool* present) {
  return Add(std::move(name), t, required, present);
}
JSONObjectDecoder& JSONObjectDecoder::Field(std::string name, double* t, bool required, bool* present) {
  return Add(std::move(name), t, required, present);
}
JSONObjectDecoder& JSONObjectDecoder::Field(std::string name, bool* t, bool required, bool* present) {
  return Add(std::move(name), t, required, present);
}
JSONObjectDecoder& JSONObjectDecoder::Field(std::string name, std::vector<std::string>* t, bool required,
                                            bool* present) {
  return Add(std::move(name), t, required, present);
}
JSONObjectDecoder& JSONObjectDecoder::Field(std::string name, JSON* t, bool required, bool* present) {
  return Add(std::move(name), t, required, present);
}
JSONObjectDecoder& JSONObjectDecoder::Field(std::string name, Custom decode, bool required, bool* present) {
  return Add(std::move(name), std::move(decode), required, present);
}

// Tries exact names first, so with fields "id" and "ID" the key "ID" finds the second even when
// case is ignored. Among equal matches the one registered first wins. The result points into
// fields_, so no field may be added while it is in use.
const JSONObjectDecoder::FieldSpec* JSONObjectDecoder::Find(const std::string& key) const {
  for (const auto& f : fields_) {
    if (f.name == key) return &f;
  }
  if (match_ == KeyMatch::kCaseInsensitive) {
    for (const auto& f : fields_) {
      if (EqualFold(f.name, key)) return &f;
    }
  }
  return nullptr;
}

// Picks the conversion by the target's type; the final branch serves the integer types. The
// built-in conversions check the value before they write, so a mismatch leaves that target
// unchanged.
Error JSONObjectDecoder::Assign(const FieldSpec& f, const std::string& key, const JSON& v) const {
  return std::visit(
      [&](auto&& t) -> Error {
        using P = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<P, Custom>) {
          return t(v);
        } else if constexpr (std::is_same_v<P, JSON*>) {
          *t = v;
          return {};
        } else if constexpr (std::is_same_v<P, std::string*>) {
          if (!v.is_string()) return Mismatch(key, v, "string");
          *t = v.get<std::string>();
          return {};
        } else if constexpr (std::is_same_v<P, bool*>) {
          if (!v.is_boolean()) return Mismatch(key, v, "bool");
          *t = v.get<bool>();
          return {};
        } else if constexpr (std::is_same_v<P, double*>) {
          // Any number form will do, so 3 fills a double as 3.0.
          if (!v.is_number()) return Mismatch(key, v, "float64");
          *t = v.get<double>();
          return {};
        } else if constexpr (std::is_same_v<P, std::vector<std::string>*>) {
          if (!v.is_array()) return Mismatch(key, v, "[]string");
          // Collected aside, so a bad element leaves the target as it was instead of half filled.
          std::vector<std::string> out;
          for (const auto& e : v) {
            if (!e.is_string()) return Mismatch(key, e, "string");
            out.push_back(e.get<std::string>());
          }
          *t = std::move(out);
          return {};
        } else {
          using T = std::remove_pointer_t<P>;
          T value{};
          if (!ToInteger(v, &value)) return Mismatch(key, v, IntegerTypeName<T>());
          *t = value;
          return {};
        }
      },
      f.target);
}

// Stops at the first error, and fields assigned before it keep their new values, so after a
// failure the targets may hold a mixture of old and new.
Error JSONObjectDecoder::Decode(const JSON& value) const {
  if (!value.is_object()) {
    return Error::New(fmt::format("json: cannot unmarshal {} into object", JSONKind(value)));
  }
  std::vector<const FieldSpec*> seen;
  // Clears flags left over from an earlier Decode. A value that is not an object returns above and
  // leaves them untouched.
  for (const auto& f : fields_) {
    if (f.present) *f.present = false;
  }
  for (const auto& [key, member] : value.items()) {
    const FieldSpec* f = Find(key);
    if (!f) {
      if (allow_unknown_) continue;
      return Error::New("json: unknown field " + Quote(key));
    }
    // A tolerated null counts as absent: the target keeps its value, the flag is not set, and a
    // required field is reported as missing below.
    if (member.is_null()) {
      if (reject_null_) return Error::New("json: null value for field " + Quote(key));
      continue;
    }
    if (Error e = Assign(*f, key, member); !e.ok()) return e;
    if (f->present) *f->present = true;
    seen.push_back(f);
  }
  for (const auto& f : fields_) {
    if (!f.required) continue;
    bool found = false;
    // Compares addresses of entries in fields_, not names, so a key that matched only with case
    // ignored still satisfies its field.
    for (const FieldSpec* s : seen) found = found || s == &f;
    if (!found) return Error::New("json: missing required field " + Quote(f.name));
  }
  return {};
}

// The parsed document lives only for this call, so a Custom decoder must copy whatever it wants to
// keep.
Error DecodeJSONObject(std::string_view text, const JSONReadOptions& options,
                       const JSONObjectDecoder& decoder) {
  auto doc = ParseJSON(text, options);
  if (!doc.ok()) return doc.err();
  return decoder.Decode(*doc);
}

}  // namespace brm
