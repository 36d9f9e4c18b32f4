// The fast JSON reader against the general YAML reader: whenever the fast
// one claims an input, both must give exactly the same records, and the
// batches written straight from the fast reader's views must be the bytes
// the records give by way of data points (one topic, and one per category).
//
// Inputs are taken as they are, and also read as a recipe for a JSON array
// of objects built from payload keys, edge-case literals, values nested
// about as deep as the general reader goes, and assorted white space, so
// that most runs reach inputs the fast reader claims. The memory a decoding
// takes at its peak stays within a fixed amount per input byte.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "config/config.h"
#include "config/json_encode.h"
#include "internal/handler/grpc/batch_json.h"
#include "internal/handler/grpc/convert.h"
#include "internal/handler/grpc/fuzz/peak_memory.h"
#include "internal/handler/grpc/payload.h"
#include "internal/handler/grpc/routing.h"

namespace {

auto Tie(const gateway::config::Data& d) {
  return std::tie(d.NodeId, d.Value, d.MongoId, d.Timestamp, d.Path, d.Category);
}

[[noreturn]] void Differ(const char* what, std::string_view msg) {
  std::fprintf(stderr, "%s differ on [%.*s]\n", what, static_cast<int>(msg.size()), msg.data());
  std::abort();
}

// The batches written straight against the records' way, for `cfg`.
void CompareBatches(std::string_view msg, const std::vector<gateway::config::Data>& records,
                    const gateway::config::MQTTConfig& cfg) {
  using namespace gateway;
  std::optional<std::vector<buffer::JsonBatch>> batches = buffer::EncodeReplyJson(msg, cfg);
  if (!batches) Differ("readers (the batch writer refused what the fast reader took)", msg);
  std::vector<std::string> keys;
  std::vector<std::vector<config::InfluxDataFormat>> groups;
  for (const config::Data& record : records) {
    const std::string key = cfg.DataTopicTemplate.empty() ? cfg.DataTopic
                            : record.Category.empty()     ? "default"
                                                          : record.Category;
    size_t at = 0;
    while (at < keys.size() && keys[at] != key) ++at;
    if (at == keys.size()) keys.push_back(key), groups.emplace_back();
    groups[at].push_back(buffer::convertToInfluxFormat(record));
  }
  if (batches->size() != groups.size()) Differ("batch counts", msg);
  for (size_t i = 0; i < groups.size(); ++i) {
    const absl::StatusOr<std::string> json = config::EncodeJSON(groups[i]);
    const std::string topic =
        cfg.DataTopicTemplate.empty() ? keys[i] : buffer::buildTopicFromTemplate(cfg.DataTopicTemplate, keys[i]);
    const buffer::JsonBatch& b = (*batches)[i];
    if (!json.ok() || b.json != *json || b.topic != topic || b.count != static_cast<int64_t>(groups[i].size())) {
      Differ("batches", msg);
    }
  }
}

void Compare(std::string_view msg) {
  using namespace gateway::buffer::payload_internal;
  auto fast = DecodeJsonFast(msg);
  if (!fast) return;
  if (!CheckCharacters(msg)) {
    std::fprintf(stderr, "fast reader took [%.*s], which the character check refuses\n",
                 static_cast<int>(msg.size()), msg.data());
    std::abort();
  }
  absl::Status ignored;
  const std::vector<gateway::config::Data> general = DecodeYaml(msg, &ignored);
  bool same = fast->size() == general.size();
  for (size_t i = 0; same && i < general.size(); ++i) same = Tie((*fast)[i]) == Tie(general[i]);
  if (!same) {
    std::fprintf(stderr, "readers differ on [%.*s]: fast %zu records, general %zu (%s)\n",
                 static_cast<int>(msg.size()), msg.data(), fast->size(), general.size(),
                 std::string(ignored.message()).c_str());
    std::abort();
  }
  static gateway::config::MQTTConfig cfg = [] {
    gateway::config::MQTTConfig c;
    c.DataTopic = "plant/data";
    c.Plant = "P<1> \"&\"";
    return c;
  }();
  gateway::config::GlobalConfig = &cfg;
  cfg.DataTopicTemplate.clear();
  CompareBatches(msg, general, cfg);
  cfg.DataTopicTemplate = "plants/{plant}/{category}";
  CompareBatches(msg, general, cfg);
}

class Recipe {
 public:
  Recipe(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return pos_ >= size_; }
  uint8_t Next() { return pos_ < size_ ? data_[pos_++] : 0; }
  template <size_t N>
  const char* Pick(const char* const (&options)[N]) { return options[Next() % N]; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

const char* const kSpace[] = {"", "", "", " ", "\n", "  ", "\n  ", "\t", "\r\n"};
const char* const kKeys[] = {
    "\"nodeid\"", "\"value\"", "\"mongoid\"", "\"timestamp\"", "\"path\"", "\"category\"",
    "\"NodeId\"", "\"x\"",     "\"<<\"",      "\"val\\u0075e\"", "\"value \"", "\"\"",
};
const char* const kValues[] = {
    "\"a\"", "\"\"", "\"21.50\"", "\"a\\/b\"", "\"\\ud83d\\ude00\"", "\"\\ud800\"",
    "\"\\u00e4\\u20ac\"", "\"\\t\\n\\\"\\\\\"", "\"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80\"",
    "\"\xe2\x80\xa8\"", "\"a\tb\"", "\"a\nb\"", "\"\\u0000\"", "\"null\"", "\"900\"",
    "0", "-0", "900", "-900", "900.9", "-900.9", "1.7e3", "1E3", "1e-400", "1e400", "-0.0",
    "9223372036854775807", "-9223372036854775808", "9223372036854775808",
    "-9223372036854775809", "-9223372036854775808.0", "99999999999999999999",
    "-99999999999999999999", "18446744073709551616", "0.5", "1.5e300",
    "true", "false", "null", "[]", "{}", "[1,{\"value\":\"x\"}]", "{\"value\":\"y\"}",
    "[[[[[[[[]]]]]]]]",
};

std::string Build(Recipe& r) {
  std::string out = r.Pick(kSpace);
  out += "[";
  const int elements = r.Next() % 6;
  for (int i = 0; i < elements && !r.done(); ++i) {
    if (i > 0) out += ",";
    out += r.Pick(kSpace);
    switch (r.Next() % 5) {
      case 0:
        out += "null";
        break;
      case 1:
        out += r.Pick(kValues);
        break;
      default: {
        out += "{";
        const int members = r.Next() % 5;
        for (int m = 0; m < members; ++m) {
          if (m > 0) out += ",";
          out += r.Pick(kSpace);
          if (r.Next() % 16 == 0) {
            out += "\"" + std::string(990 + r.Next() % 40, 'k') + "\"";
          } else {
            out += r.Pick(kKeys);
          }
          out += r.Pick(kSpace);
          out += ":";
          out += r.Pick(kSpace);
          if (r.Next() % 16 == 0) {
            // Nested around the depth where the general reader stops.
            const size_t depth = 95 + r.Next() % 12;
            out += std::string(depth, '[') + r.Pick(kValues) + std::string(depth, ']');
          } else {
            out += r.Pick(kValues);
          }
          out += r.Pick(kSpace);
        }
        out += "}";
      }
    }
    out += r.Pick(kSpace);
  }
  out += "]";
  out += r.Pick(kSpace);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gateway::fuzz::ResetPeak();
  Compare(std::string_view(reinterpret_cast<const char*>(data), size));
  // Records alone, from both readers: at least two bytes of payload each,
  // a record's size and its texts; the fixed part is the decoder's
  // allowance for small payloads plus the fast reader's buffers, and the
  // decoder's cap of 16 MiB bounds each reader's records.
  gateway::fuzz::CheckPeak(size, 256, size_t{24} << 20, size_t{96} << 20);
  Recipe recipe(data, size);
  Compare(Build(recipe));
  return 0;
}
