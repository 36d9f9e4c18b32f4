// The general payload reader, over libyaml's event stream: the whole
// behaviour described in payload.h.
#include <yaml.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "internal/handler/grpc/payload.h"
#include "internal/handler/grpc/payload_common.h"
#include "internal/handler/grpc/payload_deep_flow.h"

namespace gateway::buffer::payload_internal {
namespace {

using config::Data;

// A plain scalar in one of the YAML 1.1 integer forms, within 64 bits.
std::optional<int64_t> YamlInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  int base = 10;
  if (s.size() >= 2 && s[0] == '0' && s[1] == 'x') {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0' && s[1] == 'b') {
    base = 2;
    s.remove_prefix(2);
  } else if (s[0] == '0' && s.size() > 1) {
    base = 8;
    s.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  size_t digits = 0;
  for (char c : s) {
    if (c == '_') continue;
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    ++digits;
    // Up to this, no base and digit can overflow.
    constexpr uint64_t kSafe = (UINT64_MAX - 15) / 16;
    if (magnitude <= kSafe) {
      magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    } else if (__builtin_mul_overflow(magnitude, static_cast<uint64_t>(base), &magnitude) ||
               __builtin_add_overflow(magnitude, static_cast<uint64_t>(d), &magnitude)) {
      return std::nullopt;
    }
  }
  if (digits == 0) return std::nullopt;
  if (negative) {
    if (magnitude > uint64_t{1} << 63) return std::nullopt;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// A plain scalar in float form, [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
// with a '.' or an exponent, once underscores are removed.
std::optional<double> YamlFloat(std::string_view s) {
  std::string clean;
  clean.reserve(s.size());
  for (char c : s) {
    if (c != '_') clean.push_back(c);
  }
  std::string_view t = clean;
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  size_t i = 0;
  size_t int_digits = 0, frac_digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++int_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  // Digits alone are an integer form, or nothing ("019").
  if (i == t.size() && t.find('.') == std::string_view::npos) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small: either way no 64-bit integer; 0 below.
    return std::numeric_limits<double>::infinity();
  }
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  return negative ? -v : v;
}

int64_t PlainTimestamp(std::string_view text) {
  if (auto i = YamlInt(text)) return *i;
  if (auto f = YamlFloat(text)) return TruncateToInt64(*f);
  return 0;
}

bool IsPlainNull(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// ---------------------------------------------------------------------------
// The general reader, over libyaml's event stream.

// Block collections nested deeper than this make the payload give no
// records. libyaml reads what the reader passes over, in time and memory
// that grow with the depth (tens of bytes per level); nothing real comes
// near. Flow collections never get this deep: they are blanked out first.
constexpr size_t kMaxReadDepth = 10000;

// Nodes are small and refer into side tables, so that a batch of a few
// thousand scalars costs few allocations.
struct Node {
  enum Kind : uint8_t { kScalar, kSequence, kMapping };
  Kind kind = kScalar;
  bool plain = false;  // a scalar written without quotes or block style
  // Scalar: offset and length of its text in the arena. Sequence: index of
  // its elements in items_. Mapping: index of its fields in fields_.
  uint32_t a = 0;
  uint32_t b = 0;
};

using Fields = std::array<int32_t, kFieldCount>;  // value node per payload key, or -1
constexpr Fields kNoFields = {-1, -1, -1, -1, -1, -1};

// A collection still open, with what its mapping has seen so far.
struct Open {
  int32_t node = -1;
  std::string anchor;
  int32_t pending_key = -1;
  Fields explicit_fields = kNoFields;
  // What a "<<" key brings in, with the earlier of several merged mappings
  // winning; kNoFields without one.
  Fields merged_fields = kNoFields;
};

class EventParser {
 public:
  explicit EventParser(std::string_view msg) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(msg.data()),
                                 msg.size());
  }
  ~EventParser() {
    if (has_event_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  EventParser(const EventParser&) = delete;
  EventParser& operator=(const EventParser&) = delete;

  // The next event, or nullptr on a syntax error. Valid until the next call.
  const yaml_event_t* Next() {
    if (has_event_) yaml_event_delete(&event_);
    has_event_ = yaml_parser_parse(&parser_, &event_) != 0;
    return has_event_ ? &event_ : nullptr;
  }
  const char* problem() const { return parser_.problem != nullptr ? parser_.problem : "error"; }

 private:
  yaml_parser_t parser_;
  yaml_event_t event_;
  bool has_event_ = false;
};

std::string AnchorOf(const yaml_char_t* anchor) {
  return anchor != nullptr ? std::string(reinterpret_cast<const char*>(anchor)) : std::string();
}

// Reads the first document of `text` into records. `truncated` says that
// `text` is the part of the payload before a character that is not
// allowed: the records then stand only when the document's root node ends
// before it. A flow collection nested too deep cannot be passed over while
// libyaml reads (its time per token grows with the flow depth), so the
// reader stops there and offers a copy of `text` with such collections
// blanked out, to be read again (needs_reread, TakeBlanked).
class YamlReader {
 public:
  YamlReader(std::string_view text, size_t budget, bool truncated)
      : msg_(text), budget_(budget), truncated_(truncated) {
    arena_.reserve(text.size());
    nodes_.reserve(text.size() / 16 + 16);
  }

  bool needs_reread() const { return needs_reread_; }
  std::string TakeBlanked() { return std::move(blanked_); }

  absl::Status Read(std::vector<Data>* out) {
    EventParser parser(msg_);
    while (true) {
      const yaml_event_t* e = parser.Next();
      if (e == nullptr) return absl::InvalidArgumentError(parser.problem());
      absl::Status status;
      switch (e->type) {
        case YAML_STREAM_END_EVENT:
          return absl::InvalidArgumentError("payload holds no document");
        case YAML_DOCUMENT_END_EVENT:
          // Only the first document counts; the parser reads no further.
          if (truncated_ && root_end_ >= msg_.size()) {
            return absl::InvalidArgumentError("payload is not UTF-8 or holds control characters");
          }
          return Records(out);
        case YAML_ALIAS_EVENT: {
          if (skip_ > 0) break;
          auto it = anchors_.find(reinterpret_cast<const char*>(e->data.alias.anchor));
          if (it == anchors_.end()) return absl::InvalidArgumentError("unknown anchor");
          status = Add(it->second);
          break;
        }
        case YAML_SCALAR_EVENT: {
          const auto& sc = e->data.scalar;
          if (sc.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE &&
              std::memchr(sc.value, '/', sc.length) != nullptr) {
            status = CheckEscapes(*e);
            if (!status.ok()) return status;
          }
          if (skip_ > 0) break;
          const int32_t n = NewNode(Node::kScalar);
          nodes_[n].plain = sc.style == YAML_PLAIN_SCALAR_STYLE;
          nodes_[n].a = static_cast<uint32_t>(arena_.size());
          nodes_[n].b = static_cast<uint32_t>(sc.length);
          arena_.append(reinterpret_cast<const char*>(sc.value), sc.length);
          if (sc.anchor != nullptr) anchors_[AnchorOf(sc.anchor)] = n;
          status = Add(n);
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
          status = Start(*e, Node::kSequence,
                         e->data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE,
                         e->data.sequence_start.anchor);
          break;
        case YAML_MAPPING_START_EVENT:
          status = Start(*e, Node::kMapping,
                         e->data.mapping_start.style == YAML_FLOW_MAPPING_STYLE,
                         e->data.mapping_start.anchor);
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          if (!bracketed_.empty()) {
            if (bracketed_.back()) --flow_level_;
            bracketed_.pop_back();
          }
          if (skip_ > 0) {
            if (--skip_ == 0) status = Add(NullNode());
          } else {
            status = Close();
          }
          break;
        default:
          break;
      }
      if (!status.ok()) return status;
      if (root_ >= 0 && root_end_ == std::string_view::npos) {
        root_end_ = ByteOffset(e->start_mark.index);
      }
    }
  }

 private:
  std::string_view Text(const Node& n) const { return std::string_view(arena_).substr(n.a, n.b); }

  int32_t NewNode(Node::Kind kind) {
    nodes_.emplace_back().kind = kind;
    return static_cast<int32_t>(nodes_.size() - 1);
  }

  absl::Status Start(const yaml_event_t& e, Node::Kind kind, bool flow,
                     const yaml_char_t* anchor) {
    // A single pair in a flow sequence ("[k: v]") is a flow mapping without
    // brackets of its own: its start is its key's (or a '?'), and it adds
    // no flow level, so there is nothing of its own to blank out.
    if (flow && kind == Node::kMapping) {
      const size_t span = e.end_mark.index - e.start_mark.index;
      if (span == 0 || (span == 1 && msg_[ByteOffset(e.start_mark.index)] == '?')) flow = false;
    }
    bracketed_.push_back(flow);
    if (flow) {
      if (flow_level_ >= kMaxDepth) {
        blanked_ = std::string(msg_);
        if (!BlankDeepFlow(blanked_, ByteOffset(e.start_mark.index), flow_level_)) {
          return absl::InvalidArgumentError("payload nests too deep and does not close");
        }
        needs_reread_ = true;
        return absl::InvalidArgumentError("payload nests too deep");
      }
      ++flow_level_;
    }
    if (open_.size() + skip_ >= kMaxReadDepth) {
      return absl::InvalidArgumentError("payload nests too deep");
    }
    if (skip_ > 0 || open_.size() >= kMaxDepth) {
      ++skip_;
      return absl::OkStatus();
    }
    Push(kind, anchor);
    return absl::OkStatus();
  }

  // What stands for a collection nested too deep.
  int32_t NullNode() {
    if (null_node_ < 0) {
      null_node_ = NewNode(Node::kScalar);
      nodes_[null_node_].plain = true;
    }
    return null_node_;
  }

  void Push(Node::Kind kind, const yaml_char_t* anchor) {
    Open& o = open_.emplace_back();
    o.node = NewNode(kind);
    if (kind == Node::kSequence) {
      nodes_[o.node].a = static_cast<uint32_t>(items_.size());
      items_.emplace_back();
    } else {
      nodes_[o.node].a = static_cast<uint32_t>(fields_.size());
      fields_.push_back(kNoFields);
    }
    o.anchor = AnchorOf(anchor);
  }

  absl::Status Close() {
    Open o = std::move(open_.back());
    open_.pop_back();
    const Node& node = nodes_[o.node];
    if (node.kind == Node::kMapping) {
      // Keys of the mapping itself win over merged ones; among merged
      // mappings the earlier one wins.
      Fields fields = o.explicit_fields;
      for (int f = 0; f < kFieldCount; ++f) {
        if (fields[f] < 0) fields[f] = o.merged_fields[f];
      }
      fields_[node.a] = fields;
    }
    // Registered only now, so that a collection cannot contain itself.
    if (!o.anchor.empty()) anchors_[o.anchor] = o.node;
    return Add(o.node);
  }

  // Hands a complete node (or an alias's target) to the open collection.
  absl::Status Add(int32_t n) {
    if (open_.empty()) {
      if (root_ < 0) root_ = n;
      return absl::OkStatus();
    }
    Open& o = open_.back();
    const Node& parent = nodes_[o.node];
    if (parent.kind == Node::kSequence) {
      items_[parent.a].push_back(n);
      return absl::OkStatus();
    }
    if (o.pending_key < 0) {
      o.pending_key = n;
      return absl::OkStatus();
    }
    const Node& key = nodes_[o.pending_key];
    o.pending_key = -1;
    if (key.kind != Node::kScalar) return absl::OkStatus();
    if (key.plain && Text(key) == "<<") {
      const Node& value = nodes_[n];
      if (value.kind == Node::kMapping) {
        o.merged_fields = fields_[value.a];
        return absl::OkStatus();
      }
      if (value.kind != Node::kSequence) {
        return absl::InvalidArgumentError("merge needs a mapping or a sequence of mappings");
      }
      // Worked out once per sequence, however many mappings merge it.
      auto cached = merged_sequences_.find(n);
      if (cached == merged_sequences_.end()) {
        Fields merged = kNoFields;
        for (int32_t item : items_[value.a]) {
          if (nodes_[item].kind != Node::kMapping) {
            return absl::InvalidArgumentError("merge needs mappings");
          }
          const Fields& source = fields_[nodes_[item].a];
          for (int f = 0; f < kFieldCount; ++f) {
            if (merged[f] < 0) merged[f] = source[f];
          }
        }
        cached = merged_sequences_.emplace(n, merged).first;
      }
      o.merged_fields = cached->second;
      return absl::OkStatus();
    }
    if (int f = FieldOf(Text(key)); f >= 0) o.explicit_fields[f] = n;
    return absl::OkStatus();
  }

  // libyaml takes the `\/` escape; the payload format does not.
  absl::Status CheckEscapes(const yaml_event_t& e) {
    const size_t begin = ByteOffset(e.start_mark.index);
    const size_t end = std::min(ByteOffset(e.end_mark.index), msg_.size());
    for (size_t i = begin; i < end; ++i) {
      if (msg_[i] != '\\') continue;
      if (i + 1 < end && msg_[i + 1] == '/') return absl::InvalidArgumentError("escape \\/");
      ++i;
    }
    return absl::OkStatus();
  }

  // libyaml marks count characters; the input is valid UTF-8 by now.
  size_t ByteOffset(size_t char_index) {
    if (char_index < cursor_chars_) cursor_chars_ = cursor_bytes_ = 0;
    while (cursor_chars_ < char_index && cursor_bytes_ < msg_.size()) {
      // Thirty-two ASCII bytes are as many characters.
      if (char_index - cursor_chars_ >= 32 && msg_.size() - cursor_bytes_ >= 32) {
        uint64_t words[4];
        std::memcpy(words, msg_.data() + cursor_bytes_, sizeof words);
        if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) == 0) {
          cursor_bytes_ += 32;
          cursor_chars_ += 32;
          continue;
        }
      }
      const auto c = static_cast<unsigned char>(msg_[cursor_bytes_]);
      cursor_bytes_ += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      ++cursor_chars_;
    }
    return cursor_bytes_;
  }

  absl::Status Records(std::vector<Data>* out) {
    if (root_ < 0 || nodes_[root_].kind != Node::kSequence) {
      return absl::InvalidArgumentError("payload root is not a sequence");
    }
    size_t used = 0;  // against budget_
    const std::vector<int32_t>& elements = items_[nodes_[root_].a];
    std::vector<Data> records;
    records.reserve(elements.size());
    for (int32_t item : elements) {
      const Node& element = nodes_[item];
      if (element.kind == Node::kScalar) {
        if (element.plain && IsPlainNull(Text(element))) {
          used += kRecordCost;
          if (used > budget_) return TooLarge(elements.size());
          records.emplace_back();
        }
        continue;
      }
      if (element.kind != Node::kMapping) continue;
      used += kRecordCost;
      if (used > budget_) return TooLarge(elements.size());
      const Fields& fields = fields_[element.a];
      std::string_view texts[kFieldCount];
      int64_t timestamp = 0;
      for (int f = 0; f < kFieldCount; ++f) {
        if (fields[f] < 0) continue;
        const Node& value = nodes_[fields[f]];
        const bool scalar = value.kind == Node::kScalar;
        if (f == kTimestamp) {
          timestamp = scalar && value.plain ? PlainTimestamp(Text(value)) : 0;
          continue;
        }
        if (scalar && !(value.plain && IsPlainNull(Text(value)))) {
          used += value.b;
          if (used > budget_) return TooLarge(elements.size());
          texts[f] = Text(value);
        }
      }
      AddRecord(records, texts, timestamp);
    }
    *out = std::move(records);
    return absl::OkStatus();
  }

  // Names the bound and the records, for the run's error line.
  absl::Status TooLarge(size_t records) const {
    return absl::ResourceExhaustedError(absl::StrCat("the reply's ", records,
                                                     " records would take more than ", budget_,
                                                     " bytes once decoded"));
  }

  std::string_view msg_;
  const size_t budget_;
  const bool truncated_;
  std::string arena_;  // scalar texts, one after another
  std::vector<Node> nodes_;
  std::vector<Fields> fields_;
  std::vector<std::vector<int32_t>> items_;
  std::vector<Open> open_;
  std::unordered_map<std::string, int32_t> anchors_;
  std::unordered_map<int32_t, Fields> merged_sequences_;  // by sequence node
  int32_t root_ = -1;
  size_t root_end_ = std::string_view::npos;  // byte offset where the root node ends
  int32_t null_node_ = -1;
  size_t flow_level_ = 0;  // bracketed flow collections open, read or not
  std::vector<bool> bracketed_;  // per collection open, read or not: whether it counts in flow_level_
  size_t skip_ = 0;        // collections open inside one nested too deep
  bool needs_reread_ = false;
  std::string blanked_;
  size_t cursor_chars_ = 0;
  size_t cursor_bytes_ = 0;
};

// Each re-read blanks out what nests too deep in one outermost flow
// collection (a whole JSON text at once); a payload that needs more re-reads
// than this gives no records, so that time stays within a few reads.
constexpr int kMaxRereads = 8;

std::vector<Data> Refuse(absl::Status* error, const char* why) {
  if (error != nullptr) *error = absl::InvalidArgumentError(why);
  return {};
}

}  // namespace

std::vector<Data> DecodeYaml(std::string_view msg, absl::Status* error) {
  if (msg.empty()) return Refuse(error, "empty payload");
  if (msg.size() > kMaxPayloadSize) return Refuse(error, "payload too large");
  // Only the first document counts, so a character that is not allowed
  // after it costs nothing. libyaml reads ahead and would refuse it, so it
  // is given only the text before the first such character.
  const size_t bad = FirstBadCharacter(msg);
  if (bad == 0) return Refuse(error, "payload is not UTF-8 or holds control characters");
  std::string_view text = msg.substr(0, bad);
  std::string blanked;
  std::vector<Data> records;
  absl::Status status;
  for (int reads = 0;; ++reads) {
    YamlReader reader(text, DecodedBudget(msg.size()), bad != std::string_view::npos);
    status = reader.Read(&records);
    if (!reader.needs_reread() || reads == kMaxRereads) break;
    blanked = reader.TakeBlanked();
    text = blanked;
  }
  if (!status.ok()) records.clear();
  if (error != nullptr) *error = std::move(status);
  return records;
}

}  // namespace gateway::buffer::payload_internal
