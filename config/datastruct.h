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
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace gateway::config {

struct Data {
  // Provided, so that making one (by the hundred, for every batch) does
  // not first clear its every byte as value-initialisation would.
  Data() {}
  Data(std::string node_id, std::string value, std::string mongo_id, int64_t timestamp,
       std::string path, std::string category)
      : NodeId(std::move(node_id)),
        Value(std::move(value)),
        MongoId(std::move(mongo_id)),
        Timestamp(timestamp),
        Path(std::move(path)),
        Category(std::move(category)) {}

  std::string NodeId;
  std::string Value;
  std::string MongoId;
  int64_t Timestamp = 0;
  std::string Path;
  std::string Category;
};

// A field value: an integer, a double or a text.
using FieldValue = std::variant<int64_t, double, std::string>;

// The fields of a data point: a few entries in ascending byte order of
// their keys, which is also their JSON order. A point has one or two, so
// the first two live in the object itself and only more go to the heap.
// Offers the part of std::map's interface the tree uses, and takes a
// std::map as it is.
class FieldMap {
 public:
  using value_type = std::pair<std::string, FieldValue>;
  using iterator = value_type*;
  using const_iterator = const value_type*;

  FieldMap() = default;
  // Like std::map's: the first of equal keys wins.
  FieldMap(std::initializer_list<std::pair<const std::string, FieldValue>> entries) {
    for (const auto& [key, value] : entries) emplace(key, value);
  }
  FieldMap(const std::map<std::string, FieldValue>& m) { Assign(m); }
  FieldMap& operator=(const std::map<std::string, FieldValue>& m) {
    Assign(m);
    return *this;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  iterator begin() { return data(); }
  iterator end() { return data() + size_; }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size_; }

  iterator find(std::string_view key) {
    iterator it = LowerBound(key);
    return it != end() && it->first == key ? it : end();
  }
  const_iterator find(std::string_view key) const {
    return const_cast<FieldMap*>(this)->find(key);
  }

  FieldValue& operator[](std::string_view key) {
    iterator it = LowerBound(key);
    if (it == end() || it->first != key) it = InsertAt(it, key, FieldValue());
    return it->second;
  }

  // Adds the entry unless the key is there already, like std::map::emplace.
  template <class K, class V>
  std::pair<iterator, bool> emplace(K&& key, V&& value) {
    const std::string_view k(key);
    iterator it = LowerBound(k);
    if (it != end() && it->first == k) return {it, false};
    it = InsertAt(it, std::forward<K>(key), std::forward<V>(value));
    return {it, true};
  }

  template <class K, class V>
  std::pair<iterator, bool> insert_or_assign(K&& key, V&& value) {
    const std::string_view k(key);
    iterator it = LowerBound(k);
    if (it != end() && it->first == k) {
      it->second = std::forward<V>(value);
      return {it, false};
    }
    it = InsertAt(it, std::forward<K>(key), std::forward<V>(value));
    return {it, true};
  }

  // Adds the entry right before `hint` when that is its place, else where
  // it belongs, unless the key is there already; like std::map's.
  template <class K, class V>
  iterator emplace_hint(const_iterator hint, K&& key, V&& value) {
    const std::string_view k(key);
    const iterator pos = begin() + (hint - data());
    if ((pos == begin() || std::string_view((pos - 1)->first) < k) &&
        (pos == end() || k < std::string_view(pos->first))) {
      return InsertAt(pos, std::forward<K>(key), std::forward<V>(value));
    }
    return emplace(std::forward<K>(key), std::forward<V>(value)).first;
  }

  friend bool operator==(const FieldMap& a, const FieldMap& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  static constexpr size_t kInline = 2;

  value_type* data() { return heap_.empty() ? inline_.data() : heap_.data(); }
  const value_type* data() const { return heap_.empty() ? inline_.data() : heap_.data(); }

  iterator LowerBound(std::string_view key) {
    return std::lower_bound(begin(), end(), key,
                            [](const value_type& e, std::string_view k) { return e.first < k; });
  }

  template <class K>
  static void SetKey(std::string& dst, K&& key) {
    if constexpr (std::is_same_v<K, std::string>) {
      dst = std::move(key);  // a std::string rvalue
    } else {
      const std::string_view k(key);
      dst.assign(k.data(), k.size());
    }
  }

  template <class K, class V>
  iterator InsertAt(iterator pos, K&& key, V&& value) {
    const size_t at = static_cast<size_t>(pos - begin());
    if (heap_.empty() && size_ < kInline) {
      std::move_backward(inline_.begin() + at, inline_.begin() + size_, inline_.begin() + size_ + 1);
      value_type& e = inline_[at];
      SetKey(e.first, std::forward<K>(key));
      e.second = FieldValue(std::forward<V>(value));
    } else {
      if (heap_.empty()) {
        heap_.reserve(2 * kInline);
        for (value_type& e : inline_) heap_.push_back(std::move(e));
      }
      heap_.emplace(heap_.begin() + static_cast<std::ptrdiff_t>(at), std::string(std::forward<K>(key)),
                    FieldValue(std::forward<V>(value)));
    }
    ++size_;
    return begin() + at;
  }

  void Assign(const std::map<std::string, FieldValue>& m) {
    heap_.clear();
    size_ = 0;
    if (m.size() > kInline) {
      heap_.assign(m.begin(), m.end());
    } else {
      for (const auto& e : m) inline_[size_++] = e;
    }
    size_ = m.size();
  }

  std::array<value_type, kInline> inline_;
  size_t size_ = 0;
  std::vector<value_type> heap_;  // all entries once there are more than kInline
};

struct InfluxTags {
  std::string Anlage;
  std::string Datapoint;
};

struct InfluxDataFormat {
  // Provided, like Data's: points are made by the hundred for every batch.
  InfluxDataFormat() {}
  InfluxDataFormat(std::string measurement, InfluxTags tags, FieldMap fields, int64_t timestamp)
      : Measurement(std::move(measurement)),
        Tags(std::move(tags)),
        Fields(std::move(fields)),
        Timestamp(timestamp) {}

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
