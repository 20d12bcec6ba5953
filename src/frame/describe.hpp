// The registry without Python: each declaration is recorded as a description
// of the function (names, parameter kinds from the kernel's C++ parameter
// types, defaults, result types, docstring).  The interface generator
// (tools/describe_interface.cpp) compiles the units against this header to
// write the type-stub skeleton and the function table the tests use, so the
// runtime module and its interface files come from the same declarations.
#pragma once

#include <charconv>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/types.hpp"

namespace korvane::frame {

// The kind code of an argument (I2, F1, ... arrays; f real; u unsigned 64-bit;
// i signed 32-bit; p pair of reals; s sequence of unsigned integers; a
// trailing ? allows None) and its annotation in the stubs.
struct Kind {
  std::string code;
  std::string annotation;
};

template <class T>
struct Describe;

template <class T>
constexpr const char* element_letter() {
  if constexpr (std::is_same_v<T, std::int32_t>) return "I";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "L";
  else if constexpr (std::is_same_v<T, bool>) return "B";
  else {
    static_assert(std::is_same_v<T, double>);
    return "F";
  }
}

template <class T>
constexpr const char* element_annotation() {
  if constexpr (std::is_same_v<T, std::int32_t>) return "Int32Array";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "Int64Array";
  else if constexpr (std::is_same_v<T, bool>) return "BoolArray";
  else {
    static_assert(std::is_same_v<T, double>);
    return "Float64Array";
  }
}

template <class T, int N>
struct Describe<View<T, N>> {
  static Kind kind() { return {element_letter<T>() + std::to_string(N), element_annotation<T>()}; }
};
template <class V>
struct Describe<std::optional<V>> {
  static Kind kind() {
    Kind k = Describe<V>::kind();
    return {k.code + "?", k.annotation + " | None"};
  }
};
template <>
struct Describe<double> {
  static Kind kind() { return {"f", "float"}; }
};
template <>
struct Describe<std::uint64_t> {
  static Kind kind() { return {"u", "int"}; }
};
template <>
struct Describe<std::int32_t> {
  static Kind kind() { return {"i", "int"}; }
};
template <>
struct Describe<Pair> {
  static Kind kind() { return {"p", "tuple[float, float]"}; }
};
template <>
struct Describe<U64List> {
  static Kind kind() { return {"s", "Sequence[int]"}; }
};

// Result types: the annotation of the returned Python object, and one entry
// per returned value (a tuple gives several).
template <class T>
struct Result;

template <class T, int N>
struct Result<Array<T, N>> {
  static std::vector<std::string> parts() { return {element_annotation<T>()}; }
  static std::string annotation() { return element_annotation<T>(); }
};
template <>
struct Result<double> {
  static std::vector<std::string> parts() { return {"float"}; }
  static std::string annotation() { return "float"; }
};
template <>
struct Result<bool> {
  static std::vector<std::string> parts() { return {"bool"}; }
  static std::string annotation() { return "bool"; }
};
template <class T>
  requires(std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t> ||
           std::is_same_v<T, std::int32_t>)
struct Result<T> {
  static std::vector<std::string> parts() { return {"int"}; }
  static std::string annotation() { return "int"; }
};
template <class... T>
struct Result<std::tuple<T...>> {
  static std::vector<std::string> parts() { return {Result<T>::annotation()...}; }
  static std::string annotation() {
    std::string out = "tuple[";
    bool first = true;
    for (const std::string& p : parts()) {
      out += (first ? "" : ", ") + p;
      first = false;
    }
    return out + "]";
  }
};

// The shortest text that reads back as the same double, written as Python's
// repr() writes it (a ".0" for integral values).
inline std::string python_float(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

struct Arg {
  const char* name;
  std::variant<std::monostate, double, std::uint64_t, Pair> fallback{};
  Arg(const char* n) : name(n) {}  // NOLINT: a bare name is a required parameter
  Arg(const char* n, double d) : name(n), fallback(d) {}
  Arg(const char* n, std::uint64_t d) : name(n), fallback(d) {}
  Arg(const char* n, Pair d) : name(n), fallback(d) {}
};

struct ParamDescription {
  std::string name;
  Kind kind;
  std::string default_text;  // Python expression; empty for a required parameter
};

struct Description {
  std::string name;
  std::string doc;
  std::vector<ParamDescription> params;
  std::string result;                // annotation of the result
  std::vector<std::string> results;  // one annotation per returned value
};

template <auto Kernel>
struct Described;

template <class R, class... A, R (*Kernel)(A...)>
struct Described<Kernel> {
  static Description describe(const char* name, std::initializer_list<Arg> args, const char* doc) {
    if (args.size() != sizeof...(A)) {
      throw std::runtime_error(std::string(name) + ": " + std::to_string(args.size()) +
                               " parameter names declared for a kernel of " + std::to_string(sizeof...(A)) +
                               " parameters");
    }
    std::vector<Kind> kinds = {Describe<std::decay_t<A>>::kind()...};
    Description d{name, doc, {}, Result<R>::annotation(), Result<R>::parts()};
    std::size_t k = 0;
    for (const Arg& a : args) {
      ParamDescription p{a.name, kinds[k++], ""};
      if (auto* v = std::get_if<double>(&a.fallback)) p.default_text = python_float(*v);
      else if (auto* u = std::get_if<std::uint64_t>(&a.fallback)) p.default_text = std::to_string(*u);
      else if (auto* pr = std::get_if<Pair>(&a.fallback))
        p.default_text = "(" + python_float(pr->first) + ", " + python_float(pr->second) + ")";
      d.params.push_back(std::move(p));
    }
    return d;
  }
};

class Registry {
 public:
  template <auto Kernel>
  void def(const char* name, std::initializer_list<Arg> args, const char* doc) {
    functions_.push_back(Described<Kernel>::describe(name, args, doc));
  }
  const std::deque<Description>& functions() const { return functions_; }

 private:
  std::deque<Description> functions_;
};

}  // namespace korvane::frame

namespace korvane {
using frame::Arg;
using frame::Registry;
}  // namespace korvane
