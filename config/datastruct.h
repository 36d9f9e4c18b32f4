// Record kinds that travel from the buffer service to the broker.
//
//   Data               one buffered record, as decoded from a payload
//   InfluxDataFormat   one published data point (with InfluxTags)
//   MqttDataFormat,
//   MqttAlarmFormat    further kinds the publisher recognises
//
// Plain data. Their JSON encoders are declared in json_encode.h.
#ifndef GATEWAY_CONFIG_DATASTRUCT_H_
#define GATEWAY_CONFIG_DATASTRUCT_H_

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace gateway::config {

struct Data {
  std::string NodeId;
  std::string Value;
  std::string MongoId;
  int64_t Timestamp = 0;
  std::string Path;
  std::string Category;
};

// A field value: an integer, a double or a text.
using FieldValue = std::variant<int64_t, double, std::string>;

// The fields of a data point: a few entries kept in a vector in ascending
// byte order of their keys, which is also their JSON order. Offers the part
// of std::map's interface the tree uses, and takes a std::map as it is.
class FieldMap {
 public:
  using value_type = std::pair<std::string, FieldValue>;
  using container_type = std::vector<value_type>;
  using iterator = container_type::iterator;
  using const_iterator = container_type::const_iterator;

  FieldMap() = default;
  // Like std::map's: the first of equal keys wins.
  FieldMap(std::initializer_list<std::pair<const std::string, FieldValue>> entries) {
    entries_.reserve(entries.size());
    for (const auto& [key, value] : entries) emplace(key, value);
  }
  FieldMap(const std::map<std::string, FieldValue>& m) : entries_(m.begin(), m.end()) {}
  FieldMap& operator=(const std::map<std::string, FieldValue>& m) {
    entries_.assign(m.begin(), m.end());
    return *this;
  }

  void reserve(size_t n) { entries_.reserve(n); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  iterator find(std::string_view key) {
    iterator it = LowerBound(key);
    return it != entries_.end() && it->first == key ? it : entries_.end();
  }
  const_iterator find(std::string_view key) const {
    return const_cast<FieldMap*>(this)->find(key);
  }

  FieldValue& operator[](std::string_view key) {
    iterator it = LowerBound(key);
    if (it == entries_.end() || it->first != key) {
      it = entries_.emplace(it, std::string(key), FieldValue());
    }
    return it->second;
  }

  // Adds the entry unless the key is there already, like std::map::emplace.
  template <class K, class V>
  std::pair<iterator, bool> emplace(K&& key, V&& value) {
    const std::string_view k(key);
    iterator it = LowerBound(k);
    if (it != entries_.end() && it->first == k) return {it, false};
    it = entries_.emplace(it, std::string(std::forward<K>(key)), FieldValue(std::forward<V>(value)));
    return {it, true};
  }

  template <class K, class V>
  std::pair<iterator, bool> insert_or_assign(K&& key, V&& value) {
    const std::string_view k(key);
    iterator it = LowerBound(k);
    if (it != entries_.end() && it->first == k) {
      it->second = std::forward<V>(value);
      return {it, false};
    }
    it = entries_.emplace(it, std::string(std::forward<K>(key)), FieldValue(std::forward<V>(value)));
    return {it, true};
  }

  friend bool operator==(const FieldMap& a, const FieldMap& b) { return a.entries_ == b.entries_; }

 private:
  iterator LowerBound(std::string_view key) {
    return std::lower_bound(entries_.begin(), entries_.end(), key,
                            [](const value_type& e, std::string_view k) { return e.first < k; });
  }

  container_type entries_;
};

struct InfluxTags {
  std::string Anlage;
  std::string Datapoint;
};

struct InfluxDataFormat {
  std::string Measurement;
  InfluxTags Tags;
  // Keys in ascending byte order, which is also their JSON order.
  FieldMap Fields;
  int64_t Timestamp = 0;
};

struct MqttDataFormat {
  std::string Value;
  std::string MongoId;
  std::string Datapoint;
  int64_t Timestamp = 0;
};

struct MqttAlarmFormat {
  std::string GatewayUID;
  int64_t AlarmClassID = 0;
  std::string AlarmClassName;
  int64_t RaiseTime = 0;
  std::vector<std::string> EventText;
  std::vector<std::string> StateText;
};

}  // namespace gateway::config

#endif  // GATEWAY_CONFIG_DATASTRUCT_H_
