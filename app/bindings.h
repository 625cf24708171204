// The method table: every App method the page may call, by name. A method
// takes its positional arguments as one JSON array and gives a JSON value or
// an error (whose text the page receives).
//
// Adding a method is one line in BuildMethodTable (bindings.cpp):
//   t.Bind("ListDevices", app, &App::ListDevices);
// Arguments are checked and converted from the member function's parameter
// types (strings, booleans, integers, floating point, lists of strings, json,
// or any type nlohmann can read); the result is converted with nlohmann's
// to_json. A member function may return a value, void, an Error (failure or
// null) or a Result<T>.
#pragma once

#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/app.h"
#include "base/error.h"

namespace brm::app {

namespace detail {

// "string", "number", "boolean", "array", "object", "null".
std::string jsonKind(const json& v);

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

inline Error argError(const std::string& method, size_t index, const char* want, const json& got) {
  return Error::New(
      fmt::format("{}: argument {} must be {}, got {}", method, index + 1, want, jsonKind(got)));
}

template <class T>
Result<T> argFrom(const std::string& method, size_t index, const json& v) {
  if constexpr (std::is_same_v<T, json>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return argError(method, index, "a string", v);
    return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return argError(method, index, "a boolean", v);
    return v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    // Page numbers may arrive as floating point; only whole values in range count.
    if (!v.is_number()) return argError(method, index, "an integer", v);
    if (v.is_number_float()) {
      double d = v.get<double>();
      if (!std::isfinite(d) || std::trunc(d) != d || d < static_cast<double>(std::numeric_limits<T>::min()) ||
          d >= std::ldexp(1.0, std::numeric_limits<T>::digits)) {
        return argError(method, index, "an integer", v);
      }
      return static_cast<T>(d);
    }
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return Error::New(fmt::format("{}: argument {} is out of range", method, index + 1));
      }
      return static_cast<T>(u);
    }
    auto i = v.get<int64_t>();
    if ((std::is_unsigned_v<T> && i < 0) ||
        (std::is_signed_v<T> && (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
                                 i > static_cast<int64_t>(std::numeric_limits<T>::max())))) {
      return Error::New(fmt::format("{}: argument {} is out of range", method, index + 1));
    }
    return static_cast<T>(i);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return argError(method, index, "a number", v);
    return v.get<T>();
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (!v.is_array()) return argError(method, index, "a list of strings", v);
    std::vector<std::string> out;
    for (const auto& e : v) {
      if (!e.is_string()) return argError(method, index, "a list of strings", v);
      out.push_back(e.get<std::string>());
    }
    return out;
  } else {
    try {
      return v.get<T>();
    } catch (const json::exception& e) {
      return Error::New(fmt::format("{}: argument {}: {}", method, index + 1, e.what()));
    }
  }
}

template <class R>
Result<json> toResult(R&& r) {
  using V = std::decay_t<R>;
  if constexpr (std::is_same_v<V, Error>) {
    if (!r.ok()) return r;
    return json(nullptr);
  } else if constexpr (is_result<V>::value) {
    if (!r.ok()) return r.err();
    return json(std::forward<R>(r).value());
  } else {
    return json(std::forward<R>(r));
  }
}

}  // namespace detail

class MethodTable {
 public:
  using Method = std::function<Result<json>(const json& args)>;

  // Registers a raw method; `args` is always an array.
  void Add(const std::string& name, Method fn) { methods_[name] = std::move(fn); }

  // Registers a member function of `app`, with argument count and type
  // checks derived from its parameters.
  template <class R, class... A>
  void Bind(const std::string& name, std::shared_ptr<App> app, R (App::*fn)(A...)) {
    Add(name, [name, app = std::move(app), fn](const json& args) -> Result<json> {
      constexpr size_t n = sizeof...(A);
      if (args.size() != n) {
        return Error::New(
            fmt::format("{}: expected {} argument{}, got {}", name, n, n == 1 ? "" : "s", args.size()));
      }
      return invoke<R, A...>(name, *app, fn, args, std::index_sequence_for<A...>{});
    });
  }

  // Runs a method; an unknown name, bad arguments and failures are errors.
  Result<json> Call(const std::string& name, const json& args) const;
  std::vector<std::string> Names() const;

 private:
  template <class R, class... A, size_t... I>
  static Result<json> invoke(const std::string& name, App& app, R (App::*fn)(A...), const json& args,
                             std::index_sequence<I...>) {
    std::tuple<Result<std::decay_t<A>>...> converted{detail::argFrom<std::decay_t<A>>(name, I, args[I])...};
    Error bad;
    ((bad = !bad.ok() ? bad : std::get<I>(converted).err()), ...);
    if (!bad.ok()) return bad;
    if constexpr (std::is_void_v<R>) {
      (app.*fn)(std::move(*std::get<I>(converted))...);
      return json(nullptr);
    } else {
      return detail::toResult((app.*fn)(std::move(*std::get<I>(converted))...));
    }
  }

  std::map<std::string, Method> methods_;
};

// The table of every page-callable method of `app`.
MethodTable BuildMethodTable(const std::shared_ptr<App>& app);

}  // namespace brm::app
