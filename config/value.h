// The value model shared by the configuration's YAML readers and writers,
// the loader and the decoder.
//
// A Value is null, a boolean, a signed 64-bit integer, a double, a string,
// a list, a mapping, or an integer beyond 64 bits kept as its text. Mappings keep their entries in the order they were
// read; keys are texts (non-string keys are kept as their scalar text).
// Plain data; not synchronised.
#ifndef GATEWAY_CONFIG_VALUE_H_
#define GATEWAY_CONFIG_VALUE_H_

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace gateway::config {

// An integer that does not fit in 64 signed bits, as written in the file
// ("12345678901234567890", "-0x1_0000_0000_0000_0000"). It is kept as text
// so that it loads and is written back with all its digits.
struct BigInt {
  std::string text;
  friend bool operator==(const BigInt&, const BigInt&) = default;
};

struct Value;
using List = std::vector<Value>;
using Map = std::vector<std::pair<std::string, Value>>;

struct Value {
  enum class Kind { kNull, kBool, kInt, kFloat, kString, kList, kMap, kBigInt };

  std::variant<std::monostate, bool, int64_t, double, std::string, List, Map, BigInt> data;

  Value() = default;
  Value(bool b) : data(b) {}  // NOLINT(google-explicit-constructor)
  Value(int64_t i) : data(i) {}  // NOLINT
  Value(int i) : data(int64_t{i}) {}  // NOLINT
  Value(double d) : data(d) {}  // NOLINT
  Value(std::string s) : data(std::move(s)) {}  // NOLINT
  Value(const char* s) : data(std::string(s)) {}  // NOLINT
  Value(List l) : data(std::move(l)) {}  // NOLINT
  Value(Map m) : data(std::move(m)) {}  // NOLINT
  Value(BigInt b) : data(std::move(b)) {}  // NOLINT

  Kind kind() const { return static_cast<Kind>(data.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_map() const { return kind() == Kind::kMap; }
  bool is_list() const { return kind() == Kind::kList; }
  bool is_string() const { return kind() == Kind::kString; }

  bool as_bool() const { return std::get<bool>(data); }
  int64_t as_int() const { return std::get<int64_t>(data); }
  double as_float() const { return std::get<double>(data); }
  const std::string& as_string() const { return std::get<std::string>(data); }
  const List& as_list() const { return std::get<List>(data); }
  List& as_list() { return std::get<List>(data); }
  const Map& as_map() const { return std::get<Map>(data); }
  Map& as_map() { return std::get<Map>(data); }
  const BigInt& as_big_int() const { return std::get<BigInt>(data); }

  friend bool operator==(const Value&, const Value&) = default;
};

}  // namespace gateway::config

#endif  // GATEWAY_CONFIG_VALUE_H_
