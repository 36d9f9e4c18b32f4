#include "internal/handler/grpc/payload.h"

#include <yaml.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "absl/base/thread_annotations.h"
#include "simdjson.h"

namespace gateway::buffer {
namespace payload_internal {
namespace {

using config::Data;

// The payload keys, in the order of the Data fields.
enum Field { kNodeId, kValue, kMongoId, kTimestamp, kPath, kCategory, kFieldCount };

int FieldOf(std::string_view key) {
  switch (key.size()) {
    case 4:
      if (key == "path") return kPath;
      break;
    case 5:
      if (key == "value") return kValue;
      break;
    case 6:
      if (key == "nodeid") return kNodeId;
      break;
    case 7:
      if (key == "mongoid") return kMongoId;
      break;
    case 8:
      if (key == "category") return kCategory;
      break;
    case 9:
      if (key == "timestamp") return kTimestamp;
      break;
  }
  return -1;
}

std::string* TextField(Data& d, int field) {
  switch (field) {
    case kNodeId: return &d.NodeId;
    case kValue: return &d.Value;
    case kMongoId: return &d.MongoId;
    case kPath: return &d.Path;
    case kCategory: return &d.Category;
  }
  return nullptr;
}

// The most text the records of `msg` may hold; beyond it the payload is
// refused rather than expanded (aliases of one long scalar, repeated).
size_t TextBudget(std::string_view msg) { return 64 * msg.size() + (size_t{1} << 20); }

// Deepest nesting of collections a payload may have. libyaml's scanner
// spends time proportional to the flow nesting depth on every token, so
// the depth bounds the time per byte; records sit at depth 2.
constexpr size_t kMaxDepth = 100;

constexpr double kTwo63 = 9223372036854775808.0;

int64_t TruncateToInt64(double v) {
  if (!(v >= -kTwo63 && v < kTwo63)) return 0;  // also NaN
  return static_cast<int64_t>(v);
}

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
    if (magnitude > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return std::nullopt;
    }
    magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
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
// Characters.

// Eight bytes at a time: whole words of plain printable ASCII are passed
// over, and only words that may hold something of interest are looked at
// byte by byte.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

uint64_t LoadWord(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
// Nonzero when some byte of `w` is below `n` (n <= 128).
constexpr uint64_t AnyLess(uint64_t w, uint8_t n) { return (w - kOnes * n) & ~w & kHighBits; }
// Nonzero when some byte of `w` equals `b`.
constexpr uint64_t AnyEqual(uint64_t w, uint8_t b) { return AnyLess(w ^ (kOnes * b), 1); }

// Bytes that need a closer look: C0 controls other than tab, line feed and
// carriage return, DEL, and the lead bytes of C1 controls (C2) and of
// U+FFFE/U+FFFF (EF).
constexpr std::array<bool, 256> kSuspectByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = c != '\t' && c != '\n' && c != '\r';
  t[0x7F] = t[0xC2] = t[0xEF] = true;
  return t;
}();

// ---------------------------------------------------------------------------
// The general reader, over libyaml's event stream.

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

class YamlReader {
 public:
  explicit YamlReader(std::string_view msg) : msg_(msg) {
    arena_.reserve(msg.size());
    nodes_.reserve(msg.size() / 16 + 16);
  }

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
          return Records(out);
        case YAML_ALIAS_EVENT: {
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
          status = Push(Node::kSequence, e->data.sequence_start.anchor);
          break;
        case YAML_MAPPING_START_EVENT:
          status = Push(Node::kMapping, e->data.mapping_start.anchor);
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          status = Close();
          break;
        default:
          break;
      }
      if (!status.ok()) return status;
    }
  }

 private:
  std::string_view Text(const Node& n) const { return std::string_view(arena_).substr(n.a, n.b); }

  int32_t NewNode(Node::Kind kind) {
    nodes_.emplace_back().kind = kind;
    return static_cast<int32_t>(nodes_.size() - 1);
  }

  absl::Status Push(Node::Kind kind, const yaml_char_t* anchor) {
    // libyaml's scanner takes time quadratic in the flow nesting depth.
    if (open_.size() >= kMaxDepth) return absl::InvalidArgumentError("payload nests too deep");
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
    return absl::OkStatus();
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
    const size_t budget = TextBudget(msg_);
    size_t text_size = 0;
    const std::vector<int32_t>& elements = items_[nodes_[root_].a];
    std::vector<Data> records;
    records.reserve(elements.size());
    for (int32_t item : elements) {
      const Node& element = nodes_[item];
      if (element.kind == Node::kScalar) {
        if (element.plain && IsPlainNull(Text(element))) records.emplace_back();
        continue;
      }
      if (element.kind != Node::kMapping) continue;
      const Fields& fields = fields_[element.a];
      Data& d = records.emplace_back();
      for (int f = 0; f < kFieldCount; ++f) {
        if (fields[f] < 0) continue;
        const Node& value = nodes_[fields[f]];
        const bool scalar = value.kind == Node::kScalar;
        if (f == kTimestamp) {
          d.Timestamp = scalar && value.plain ? PlainTimestamp(Text(value)) : 0;
          continue;
        }
        std::string* text = TextField(d, f);
        if (scalar && !(value.plain && IsPlainNull(Text(value)))) {
          text_size += value.b;
          if (text_size > budget) return absl::ResourceExhaustedError("payload expands too far");
          text->assign(Text(value));
        } else {
          text->clear();
        }
      }
    }
    *out = std::move(records);
    return absl::OkStatus();
  }

  std::string_view msg_;
  std::string arena_;  // scalar texts, one after another
  std::vector<Node> nodes_;
  std::vector<Fields> fields_;
  std::vector<std::vector<int32_t>> items_;
  std::vector<Open> open_;
  std::unordered_map<std::string, int32_t> anchors_;
  std::unordered_map<int32_t, Fields> merged_sequences_;  // by sequence node
  int32_t root_ = -1;
  size_t cursor_chars_ = 0;
  size_t cursor_bytes_ = 0;
};

// ---------------------------------------------------------------------------
// The fast reader for JSON arrays.

// Longest key the fast reader takes: YAML limits an implicit key to 1024
// characters.
constexpr size_t kMaxKeySpan = 1000;

// The pre-scan classifies 64 bytes at a time into bit masks (bit k for
// byte k of the block) and decides almost everything with operations on
// whole masks; only rare bytes are looked at one by one.
struct BlockMasks {
  uint64_t quote = 0;
  uint64_t backslash = 0;
  uint64_t colon = 0;
  uint64_t slash = 0;
  uint64_t u = 0;
  // Bytes that always send the payload elsewhere: C0 controls other than
  // line feed (tab and carriage return may only stand between tokens in
  // JSON, where YAML reads them differently), and DEL.
  uint64_t bad = 0;
  // Lead bytes that need a look at what follows: C2 (C1 controls), E2
  // (U+2028, U+2029), EF (U+FEFF, U+FFFE, U+FFFF).
  uint64_t rare = 0;
};

#if defined(__SSE2__)
BlockMasks Classify(const unsigned char* p) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i colon = _mm_set1_epi8(':');
  const __m128i slash = _mm_set1_epi8('/');
  const __m128i u = _mm_set1_epi8('u');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  const __m128i line_feed = _mm_set1_epi8('\n');
  const __m128i del = _mm_set1_epi8(0x7F);
  const __m128i c2 = _mm_set1_epi8(static_cast<char>(0xC2));
  const __m128i e2 = _mm_set1_epi8(static_cast<char>(0xE2));
  const __m128i ef = _mm_set1_epi8(static_cast<char>(0xEF));
  auto bits = [](__m128i m, int k) {
    return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(m))) << (16 * k);
  };
  BlockMasks m;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    m.quote |= bits(_mm_cmpeq_epi8(v, quote), k);
    m.backslash |= bits(_mm_cmpeq_epi8(v, backslash), k);
    m.colon |= bits(_mm_cmpeq_epi8(v, colon), k);
    m.slash |= bits(_mm_cmpeq_epi8(v, slash), k);
    m.u |= bits(_mm_cmpeq_epi8(v, u), k);
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v);
    const __m128i bad = _mm_or_si128(_mm_andnot_si128(_mm_cmpeq_epi8(v, line_feed), control),
                                     _mm_cmpeq_epi8(v, del));
    m.bad |= bits(bad, k);
    const __m128i rare = _mm_or_si128(_mm_cmpeq_epi8(v, c2),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, e2), _mm_cmpeq_epi8(v, ef)));
    m.rare |= bits(rare, k);
  }
  return m;
}
#else
BlockMasks Classify(const unsigned char* p) {
  BlockMasks m;
  for (int k = 0; k < 64; ++k) {
    const unsigned char c = p[k];
    const uint64_t bit = uint64_t{1} << k;
    if (c == '"') m.quote |= bit;
    if (c == '\\') m.backslash |= bit;
    if (c == ':') m.colon |= bit;
    if (c == '/') m.slash |= bit;
    if (c == 'u') m.u |= bit;
    if ((c < 0x20 && c != '\n') || c == 0x7F) m.bad |= bit;
    if (c == 0xC2 || c == 0xE2 || c == 0xEF) m.rare |= bit;
  }
  return m;
}
#endif

// Bit k of the result is the parity of bits 0..k of `x`.
uint64_t PrefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// The bytes escaped by a backslash: those right after a run of an odd
// number of backslashes. `carry` is 1 when the previous block ended in such
// a run, and is updated for the next block.
uint64_t EscapedBytes(uint64_t backslash, uint64_t& carry) {
  constexpr uint64_t kEvenBits = 0x5555555555555555ULL;
  constexpr uint64_t kOddBits = ~kEvenBits;
  // A run that goes on from the previous block with an odd count so far
  // starts, as far as escaping goes, one byte later: its parity flips.
  const uint64_t starts = backslash & ~(backslash << 1);
  const uint64_t even_start_mask = kEvenBits ^ carry;
  const uint64_t even_starts = starts & even_start_mask;
  const uint64_t odd_starts = starts & ~even_start_mask;
  // Adding a run's first bit carries to the byte just past the run.
  const uint64_t even_ends = (backslash + even_starts) & ~backslash;
  uint64_t odd_sums = 0;
  const bool odd_run_goes_on = __builtin_add_overflow(backslash, odd_starts, &odd_sums);
  const uint64_t odd_ends = (odd_sums | carry) & ~backslash;
  carry = odd_run_goes_on ? 1 : 0;
  // A run has odd length when its start and its end differ in parity.
  return (even_ends & kOddBits) | (odd_ends & kEvenBits);
}

// True when the two bytes after p[i] are `b1` and `b2` (false past the end).
bool BytesAre(const unsigned char* p, size_t n, size_t i, unsigned char b1, unsigned char b2) {
  return i + 2 < n && p[i + 1] == b1 && p[i + 2] == b2;
}

// False when the raw text holds something where JSON and YAML may differ,
// or that YAML refuses: tabs or carriage returns, a key not directly
// followed by its ':' (a line break or a long stretch may lie between),
// a very long key, line separators, a BOM, the `\/` escape, surrogate
// escapes. Also false for every input CheckCharacters refuses that a JSON
// parser could take (controls, DEL, C1 controls, U+FFFE and U+FFFF); the
// JSON parser refuses invalid UTF-8 and raw controls inside strings.
//
// Copies `s` to `copy` on the way.
bool FastScanOk(std::string_view s, char* copy) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  uint64_t escape_carry = 0;
  uint64_t in_string_carry = 0;  // all ones when a string goes on
  uint64_t closing_carry = 0;    // 1 when the previous block ended with a closing quote
  size_t open_pos = 0;           // opening quote of the string that goes on
  // The last partial block is read from a copy padded with spaces, which
  // are of no interest.
  alignas(16) unsigned char tail[64];
  for (size_t base = 0; base < n; base += 64) {
    const unsigned char* block = p + base;
    if (n - base < 64) {
      std::memset(tail, ' ', sizeof tail);
      std::memcpy(tail, block, n - base);
      std::memcpy(copy + base, block, n - base);
      block = tail;
    } else {
      std::memcpy(copy + base, block, 64);
    }
    const BlockMasks m = Classify(block);
    if (m.bad != 0) return false;
    for (uint64_t rare = m.rare; rare != 0; rare &= rare - 1) {
      const size_t i = base + static_cast<size_t>(__builtin_ctzll(rare));
      switch (p[i]) {
        case 0xC2:  // C1 controls: C2 80 to C2 9F
          if (i + 1 < n && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F) return false;
          break;
        case 0xE2:  // U+2028, U+2029
          if (BytesAre(p, n, i, 0x80, 0xA8) || BytesAre(p, n, i, 0x80, 0xA9)) return false;
          break;
        default:  // EF: U+FEFF, U+FFFE, U+FFFF
          if (BytesAre(p, n, i, 0xBB, 0xBF) || BytesAre(p, n, i, 0xBF, 0xBE) ||
              BytesAre(p, n, i, 0xBF, 0xBF)) {
            return false;
          }
      }
    }
    const uint64_t escaped = m.backslash != 0 || escape_carry != 0
                                 ? EscapedBytes(m.backslash, escape_carry)
                                 : 0;
    if ((escaped & m.slash) != 0) return false;
    for (uint64_t u = escaped & m.u; u != 0; u &= u - 1) {
      const size_t i = base + static_cast<size_t>(__builtin_ctzll(u));
      // \uD800 to \uDBFF and \uDC00 to \uDFFF
      if (i + 2 < n && (p[i + 1] | 0x20) == 'd') {
        const unsigned char h = p[i + 2] | 0x20;
        if ((h >= '8' && h <= '9') || (h >= 'a' && h <= 'f')) return false;
      }
    }
    const uint64_t quote = m.quote & ~escaped;
    const uint64_t in_string = PrefixXor(quote) ^ in_string_carry;
    const uint64_t closing = quote & ~in_string;
    const uint64_t colon = m.colon & ~in_string;
    if ((colon & ~((closing << 1) | closing_carry)) != 0) return false;
    // A string that began in an earlier block may be a long key.
    if (in_string_carry != 0 && closing != 0) {
      const size_t close = base + static_cast<size_t>(__builtin_ctzll(closing));
      if (close + 1 - open_pos > kMaxKeySpan && close + 1 < n && p[close + 1] == ':') return false;
    }
    const uint64_t opening = quote & in_string;
    if (opening != 0) open_pos = base + 63 - static_cast<size_t>(__builtin_clzll(opening));
    in_string_carry = static_cast<uint64_t>(static_cast<int64_t>(in_string) >> 63);
    closing_carry = closing >> 63;
  }
  return in_string_carry == 0;
}

// What the fast reader needs besides the payload: a JSON parser and a copy
// of the payload with the zero padding the parser reads past its end.
struct JsonReader {
  simdjson::dom::parser parser;
  std::unique_ptr<char[]> copy;
  size_t copy_capacity = 0;

  // Room for `n` bytes and the padding.
  char* Copy(size_t n) {
    if (copy == nullptr || copy_capacity < n) {
      copy = std::make_unique<char[]>(n + simdjson::SIMDJSON_PADDING);  // zeroed
      copy_capacity = n;
    } else {
      std::memset(copy.get() + n, 0, simdjson::SIMDJSON_PADDING);
    }
    return copy.get();
  }
};

// Readers kept for reuse: one sized for a batch holds about a megabyte of
// buffers, which would otherwise be mapped, faulted in and given back on
// every pull. Runs on several threads take one each.
class ReaderPool {
 public:
  std::unique_ptr<JsonReader> Take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        std::unique_ptr<JsonReader> r = std::move(free_.back());
        free_.pop_back();
        return r;
      }
    }
    return std::make_unique<JsonReader>();
  }

  // Readers grown for unusually large payloads are not kept.
  void Give(std::unique_ptr<JsonReader> r) {
    if (r->parser.capacity() > kKeepCapacity || r->copy_capacity > kKeepCapacity) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.size() < kKeepReaders) free_.push_back(std::move(r));
  }

 private:
  static constexpr size_t kKeepCapacity = size_t{1} << 20;
  static constexpr size_t kKeepReaders = 4;
  std::mutex mu_;
  std::vector<std::unique_ptr<JsonReader>> free_ ABSL_GUARDED_BY(mu_);
};

ReaderPool& Readers() {
  static ReaderPool* pool = new ReaderPool;  // never destroyed: used until exit
  return *pool;
}

// Takes a pooled reader and gives it back at scope end.
class PooledReader {
 public:
  PooledReader() : reader_(Readers().Take()) {}
  ~PooledReader() { Readers().Give(std::move(reader_)); }
  PooledReader(const PooledReader&) = delete;
  PooledReader& operator=(const PooledReader&) = delete;
  JsonReader& operator*() { return *reader_; }

 private:
  std::unique_ptr<JsonReader> reader_;
};

// The timestamp of a JSON value, or nullopt when the DOM cannot tell.
std::optional<int64_t> JsonTimestamp(simdjson::dom::element value) {
  switch (value.type()) {
    case simdjson::dom::element_type::INT64:
      return value.get_int64().value_unsafe();
    case simdjson::dom::element_type::DOUBLE: {
      // An integer literal just below -2^63 also arrives as the double
      // -2^63, yet as an integer that does not fit it gives 0, while the
      // float literal -9223372036854775808.0 gives -2^63.
      const double d = value.get_double().value_unsafe();
      if (d == -kTwo63) return std::nullopt;
      return TruncateToInt64(d);
    }
    default:
      return 0;  // beyond int64, texts, booleans, null, collections
  }
}

}  // namespace

bool CheckCharacters(std::string_view msg) {
  if (!simdjson::validate_utf8(msg.data(), msg.size())) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(msg.data());
  const size_t n = msg.size();
  for (size_t i = 0; i < n; ++i) {
    while (i + 8 <= n) {
      const uint64_t w = LoadWord(p + i);
      if ((AnyLess(w, 0x20) | AnyEqual(w, 0x7F) | (w & kHighBits)) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    if (!kSuspectByte[p[i]]) continue;
    const unsigned char c = p[i];
    if (c == 0xC2) {
      if (i + 1 < n && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F) return false;  // C1 control
    } else if (c == 0xEF) {
      if (i + 2 < n && p[i + 1] == 0xBF && (p[i + 2] == 0xBE || p[i + 2] == 0xBF)) return false;
    } else {
      return false;
    }
  }
  return true;
}

namespace {

// The general reader after the character check.
std::vector<Data> ReadYaml(std::string_view msg, absl::Status* error) {
  std::vector<Data> records;
  absl::Status status = YamlReader(msg).Read(&records);
  if (!status.ok()) records.clear();
  if (error != nullptr) *error = std::move(status);
  return records;
}

std::vector<Data> Refuse(absl::Status* error, const char* why) {
  if (error != nullptr) *error = absl::InvalidArgumentError(why);
  return {};
}

}  // namespace

std::vector<Data> DecodeYaml(std::string_view msg, absl::Status* error) {
  if (msg.empty()) return Refuse(error, "empty payload");
  if (!CheckCharacters(msg)) return Refuse(error, "payload is not UTF-8 or holds control characters");
  return ReadYaml(msg, error);
}

std::optional<std::vector<Data>> DecodeJsonFast(std::string_view msg) {
  PooledReader pooled;
  JsonReader& reader = *pooled;
  char* const copy = reader.Copy(msg.size());
  if (!FastScanOk(msg, copy)) return std::nullopt;
  simdjson::dom::parser& parser = reader.parser;
  // Deeper documents go to the general reader, which applies kMaxDepth.
  if (parser.capacity() < msg.size() || parser.max_depth() != kMaxDepth / 2) {
    if (parser.allocate(msg.size(), kMaxDepth / 2) != simdjson::SUCCESS) return std::nullopt;
  }
  simdjson::dom::element root;
  if (parser.parse(copy, msg.size(), false).get(root) != simdjson::SUCCESS) return std::nullopt;
  std::vector<Data> records;
  simdjson::dom::array array;
  // Any other root gives no records; the general reader says why.
  if (root.get_array().get(array) != simdjson::SUCCESS) return std::nullopt;
  records.reserve(array.size());
  for (simdjson::dom::element element : array) {
    const simdjson::dom::element_type type = element.type();
    if (type == simdjson::dom::element_type::NULL_VALUE) {
      records.emplace_back();
      continue;
    }
    if (type != simdjson::dom::element_type::OBJECT) continue;
    simdjson::dom::object object;
    if (element.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
    Data& d = records.emplace_back();
    for (simdjson::dom::key_value_pair member : object) {
      const int f = FieldOf(member.key);
      if (f < 0) continue;
      if (f == kTimestamp) {
        const std::optional<int64_t> timestamp = JsonTimestamp(member.value);
        if (!timestamp) return std::nullopt;
        d.Timestamp = *timestamp;
        continue;
      }
      std::string* text = TextField(d, f);
      switch (member.value.type()) {
        case simdjson::dom::element_type::STRING:
          *text = member.value.get_string().value_unsafe();
          break;
        case simdjson::dom::element_type::BOOL:
          *text = member.value.get_bool().value_unsafe() ? "true" : "false";
          break;
        case simdjson::dom::element_type::NULL_VALUE:
        case simdjson::dom::element_type::ARRAY:
        case simdjson::dom::element_type::OBJECT:
          text->clear();
          break;
        default:
          // A number as text needs its digits as written, which the DOM
          // no longer has.
          return std::nullopt;
      }
    }
  }
  return records;
}

}  // namespace payload_internal

std::vector<config::Data> DecodePayload(std::string_view msg, absl::Status* error) {
  using namespace payload_internal;
  if (msg.empty()) return Refuse(error, "empty payload");
  // The fast reader takes nothing that the character check would refuse.
  if (auto records = DecodeJsonFast(msg)) {
    if (error != nullptr) *error = absl::OkStatus();
    return *std::move(records);
  }
  return DecodeYaml(msg, error);
}

}  // namespace gateway::buffer
