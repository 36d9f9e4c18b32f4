#include "config/yaml.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <memory>
#include <sstream>
#include <unordered_map>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "config/yaml_scalar.h"
#include "internal/utils/logger/quote.h"
#include "yaml-cpp/depthguard.h"
#include "yaml-cpp/eventhandler.h"
#include "yaml-cpp/exceptions.h"
#include "yaml-cpp/mark.h"
#include "yaml-cpp/parser.h"

namespace gateway::config {

using yaml_internal::Dialect;
using yaml_internal::Style;

namespace {

constexpr std::string_view kBinaryTag = "tag:yaml.org,2002:binary";
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

// Thrown from inside the parser's callbacks; caught in Read() below and
// never seen outside this file.
struct BuildError {
  absl::Status status;
};

[[noreturn]] void Fail(const YAML::Mark& mark, const std::string& message) {
  throw BuildError{absl::InvalidArgumentError(
      mark.is_null() ? absl::StrCat("yaml: ", message)
                     : absl::StrFormat("yaml: line %d: %s", mark.line + 1, message))};
}

// Size of a value for the aliasing budget: one per node plus text bytes.
size_t Cost(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
      return 1 + v.as_string().size();
    case Value::Kind::kList: {
      size_t cost = 1;
      for (const Value& item : v.as_list()) cost += Cost(item);
      return cost;
    }
    case Value::Kind::kMap: {
      size_t cost = 1;
      for (const auto& [key, item] : v.as_map()) cost += 1 + key.size() + Cost(item);
      return cost;
    }
    default:
      return 1;
  }
}

// Builds a Value tree from the parser's events, typing scalars by the
// dialect and checking repeated keys.
class TreeBuilder : public YAML::EventHandler {
 public:
  TreeBuilder(Dialect dialect, std::string_view input)
      : dialect_(dialect), input_(input), budget_(4096 + 64 * input.size()) {}

  // The document's root; null when the document was empty.
  std::optional<Value>& root() { return root_; }
  const YAML::Mark& root_mark() const { return root_mark_; }
  const std::vector<std::string>& errors() const { return errors_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Complete(mark, Value(), "", anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) Fail(mark, "anchor value contains itself");
    Charge(mark, it->second.cost);
    Complete(mark, it->second.value, it->second.key_text, 0);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& text) override {
    if (tag == "!") CheckClosingQuote(mark);
    Value value;
    if (tag == "?") {
      value = yaml_internal::ResolvePlain(text, dialect_);
    } else if (tag == kBinaryTag) {
      std::string compact;
      for (char c : text) {
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') compact += c;
      }
      std::string bytes;
      if (!absl::Base64Unescape(compact, &bytes)) {
        Fail(mark, "!!binary value contains invalid base64 data");
      }
      value = Value(std::move(bytes));
    } else if (tag == "!" || tag == kStrTag || !tag.starts_with("tag:yaml.org,2002:")) {
      value = Value(text);
    } else {
      // !!int, !!float, !!bool, !!null: the text must be of that type.
      value = yaml_internal::ResolvePlain(text, dialect_);
      static const std::pair<std::string_view, Value::Kind> kKinds[] = {
          {"int", Value::Kind::kInt}, {"float", Value::Kind::kFloat},
          {"bool", Value::Kind::kBool}, {"null", Value::Kind::kNull}};
      std::string_view name = std::string_view(tag).substr(18);
      for (const auto& [kind_name, kind] : kKinds) {
        if (name != kind_name) continue;
        if (kind == Value::Kind::kFloat && value.kind() == Value::Kind::kInt) {
          value = Value(static_cast<double>(value.as_int()));
        }
        if (kind == Value::Kind::kFloat && value.kind() == Value::Kind::kBigInt) {
          value = Value(std::strtod(yaml_internal::IntDecimalText(value.as_big_int().text).c_str(), nullptr));
        }
        if (kind == Value::Kind::kInt && value.kind() == Value::Kind::kBigInt) continue;
        if (value.kind() != kind) {
          Fail(mark, absl::StrFormat("cannot decode %s as a !!%s", logger::QuoteGo(text), name));
        }
      }
    }
    Complete(mark, std::move(value), text, anchor, false, tag == "?" && text == "<<");
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(mark, Value(List{}), anchor);
  }
  void OnSequenceEnd() override { Close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(mark, Value(Map{}), anchor);
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Frame {
    Value value;
    YAML::Mark mark;
    YAML::anchor_t anchor = 0;
    // Mapping state: the key waiting for its value, and where each key
    // stands (entry index) and was first written (line).
    bool have_key = false;
    bool key_is_merge = false;
    std::string key;
    int key_line = 0;
    absl::flat_hash_map<std::string, std::pair<size_t, int>> keys;
    // Mappings named by "<<" keys, merged in when the mapping ends.
    std::vector<Map> merges;
  };
  struct Anchored {
    Value value;
    std::string key_text;
    size_t cost;
  };

  // The parser ends a quoted scalar that is still open at the end of the
  // input without complaint, swallowing the rest of the file into it.
  void CheckClosingQuote(const YAML::Mark& mark) {
    if (mark.is_null() || mark.pos < 0) return;
    size_t i = static_cast<size_t>(mark.pos);
    if (i >= input_.size()) return;
    char quote = input_[i];
    if (quote != '"' && quote != '\'') return;  // a block scalar
    for (++i; i < input_.size(); ++i) {
      if (quote == '"' && input_[i] == '\\') {
        ++i;
      } else if (input_[i] == quote) {
        if (quote == '\'' && i + 1 < input_.size() && input_[i + 1] == '\'') {
          ++i;
        } else {
          return;
        }
      }
    }
    Fail(mark, "found unexpected end of stream while scanning a quoted scalar");
  }

  void Charge(const YAML::Mark& mark, size_t cost) {
    if (cost > budget_) Fail(mark, "document contains excessive aliasing");
    budget_ -= cost;
  }

  void Open(const YAML::Mark& mark, Value value, YAML::anchor_t anchor) {
    Charge(mark, 1);
    Frame frame;
    frame.value = std::move(value);
    frame.mark = mark;
    frame.anchor = anchor;
    stack_.push_back(std::move(frame));
  }

  void Close() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    if (frame.value.is_map() && frame.have_key) {
      // A key without a value cannot come from the parser; treat as null.
      AddToMap(frame, Value());
    }
    // Keys of the mapping itself win over merged ones; among merged
    // mappings the first one that has a key wins.
    for (Map& merged : frame.merges) {
      for (auto& [key, value] : merged) {
        auto [it, inserted] = frame.keys.try_emplace(key, frame.value.as_map().size(), 0);
        if (inserted) frame.value.as_map().emplace_back(std::move(key), std::move(value));
      }
    }
    Complete(frame.mark, std::move(frame.value), "", frame.anchor, /*is_collection=*/true);
  }

  // A node is finished: remember it for aliases, then place it.
  void Complete(const YAML::Mark& mark, Value value, const std::string& key_text,
                YAML::anchor_t anchor, bool is_collection = false, bool is_merge_key = false) {
    Charge(mark, 1);
    if (anchor != 0) {
      size_t cost = Cost(value);
      Charge(mark, cost);  // the stored copy
      anchors_[anchor] = Anchored{value, key_text, cost};
    }
    if (stack_.empty()) {
      root_ = std::move(value);
      root_mark_ = mark;
      return;
    }
    Frame& parent = stack_.back();
    if (parent.value.is_list()) {
      parent.value.as_list().push_back(std::move(value));
      return;
    }
    if (!parent.have_key) {
      if (is_collection || value.is_list() || value.is_map()) {
        Fail(mark, "invalid map key: a mapping key must be a scalar");
      }
      parent.have_key = true;
      parent.key_is_merge = is_merge_key;
      // Keys are kept as their text: "1: x" has the key "1".
      parent.key = value.is_string() ? value.as_string() : key_text;
      parent.key_line = mark.line + 1;
      return;
    }
    AddToMap(parent, std::move(value));
  }

  void AddToMap(Frame& frame, Value value) {
    frame.have_key = false;
    if (frame.key_is_merge) {
      frame.key_is_merge = false;
      if (value.is_map()) {
        frame.merges.push_back(std::move(value.as_map()));
        return;
      }
      bool all_maps = value.is_list();
      if (all_maps) {
        for (const Value& item : value.as_list()) all_maps = all_maps && item.is_map();
      }
      if (!all_maps) {
        throw BuildError{absl::InvalidArgumentError(absl::StrFormat(
            "yaml: line %d: map merge requires map or sequence of maps as the value",
            frame.key_line))};
      }
      for (Value& item : value.as_list()) frame.merges.push_back(std::move(item.as_map()));
      return;
    }
    Map& map = frame.value.as_map();
    auto [it, inserted] = frame.keys.try_emplace(frame.key, map.size(), frame.key_line);
    if (inserted) {
      map.emplace_back(std::move(frame.key), std::move(value));
    } else if (dialect_ == Dialect::kLoader) {
      errors_.push_back(absl::StrFormat("line %d: mapping key %s already defined at line %d",
                                        frame.key_line, logger::QuoteGo(frame.key),
                                        it->second.second));
    } else {
      map[it->second.first].second = std::move(value);  // the last one wins
    }
  }

  Dialect dialect_;
  std::string_view input_;
  size_t budget_;
  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, Anchored> anchors_;
  std::optional<Value> root_;
  YAML::Mark root_mark_ = YAML::Mark::null_mark();
  std::vector<std::string> errors_;
};

std::string_view KindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kBool: return "!!bool";
    case Value::Kind::kInt:
    case Value::Kind::kBigInt: return "!!int";
    case Value::Kind::kFloat: return "!!float";
    case Value::Kind::kString: return "!!str";
    case Value::Kind::kList: return "!!seq";
    default: return "!!map";
  }
}

// The 1-based line of the first character that YAML does not allow in a
// stream: C0 controls other than tab, line feed and carriage return, DEL,
// C1 controls other than NEL, U+FFFE and U+FFFF. 0 when there is none.
// `text` is valid UTF-8.
int DisallowedCharacterLine(std::string_view text) {
  int line = 1;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
    } else if ((c < 0x20 && c != '\t' && c != '\r') || c == 0x7F) {
      return line;
    } else if (c == 0xC2 && i + 1 < text.size()) {
      const unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F && next != 0x85) return line;
    } else if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
               (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE) {
      return line;
    }
  }
  return 0;
}

absl::StatusOr<Map> Read(std::string_view text, Dialect dialect) {
  if (!yaml_internal::IsValidUtf8(text)) {
    return absl::InvalidArgumentError("yaml: invalid UTF-8 in the input");
  }
  // The parser would read a NUL as the end of the input or drop it, and let
  // other controls through; a file holding them is damaged.
  if (int line = DisallowedCharacterLine(text); line > 0) {
    return absl::InvalidArgumentError(absl::StrFormat("yaml: line %d: control characters are not allowed", line));
  }
  // Marks count from after a byte order mark; drop it so they index `text`.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  TreeBuilder builder(dialect, text);
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    parser.HandleNextDocument(builder);
  } catch (const BuildError& e) {
    return e.status;
  } catch (const YAML::DeepRecursion& e) {
    return absl::InvalidArgumentError(absl::StrFormat(
        "yaml: line %d: exceeded max depth of %d", e.mark.line + 1, e.depth() - 1));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return absl::InvalidArgumentError(absl::StrCat("yaml: ", e.msg));
    return absl::InvalidArgumentError(
        absl::StrFormat("yaml: line %d: %s", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return absl::InvalidArgumentError(absl::StrCat("yaml: ", e.what()));
  }
  if (!builder.errors().empty()) {
    return absl::InvalidArgumentError(
        absl::StrCat("yaml: unmarshal errors:\n  ", absl::StrJoin(builder.errors(), "\n  ")));
  }
  std::optional<Value>& root = builder.root();
  if (!root.has_value() || root->is_null()) return Map{};
  if (!root->is_map()) {
    int line = builder.root_mark().is_null() ? 1 : builder.root_mark().line + 1;
    return absl::InvalidArgumentError(absl::StrFormat(
        "yaml: unmarshal errors:\n  line %d: cannot unmarshal %s into map", line, KindName(*root)));
  }
  return std::move(root->as_map());
}

// Writes a Value tree in one of the two layouts.
class Writer {
 public:
  explicit Writer(Dialect dialect)
      : step_(dialect == Dialect::kLoader ? 4 : 2),
        list_indent_(dialect == Dialect::kLoader ? 4 : 0),
        fold_(dialect == Dialect::kMigration) {}

  absl::StatusOr<std::string> Write(const Map& settings) {
    if (!settings.empty()) {
      absl::Status status = WriteMap(settings, 0, false);
      if (!status.ok()) return status;
    } else {
      out_ = "{}\n";
    }
    return std::move(out_);
  }

 private:
  static constexpr int kWidth = 80;
  static constexpr size_t kMaxSimpleKey = 1000;

  void Indent(int column) { out_.append(static_cast<size_t>(column), ' '); }

  absl::Status WriteMap(const Map& map, int column, bool first_inline) {
    std::vector<const std::pair<std::string, Value>*> entries;
    entries.reserve(map.size());
    for (const auto& entry : map) entries.push_back(&entry);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto* a, const auto* b) { return KeyLess(a->first, b->first); });
    for (size_t i = 0; i < entries.size(); ++i) {
      const auto& [key, value] = *entries[i];
      if (i > 0 && entries[i - 1]->first == key) {
        return absl::InvalidArgumentError(
            absl::StrCat("yaml: mapping key ", logger::QuoteGo(key), " given twice"));
      }
      if (i > 0 || !first_inline) Indent(column);
      size_t key_start = out_.size();
      WriteScalarText(key, /*is_key=*/true, column, column);
      if (out_.size() - key_start > kMaxSimpleKey) {
        // Readers take at most 1024 characters as an implicit key.
        out_.insert(key_start, "? ");
        out_ += '\n';
        Indent(column);
      }
      out_ += ':';
      absl::Status status = WriteValue(value, column);
      if (!status.ok()) return status;
    }
    return absl::OkStatus();
  }

  // The value of a mapping entry whose key stands at `column`; the line
  // holds "key:" so far.
  absl::Status WriteValue(const Value& value, int column) {
    if (value.is_map() && !value.as_map().empty()) {
      out_ += '\n';
      return WriteMap(value.as_map(), column + step_, false);
    }
    if (value.is_list() && !value.as_list().empty()) {
      out_ += '\n';
      return WriteList(value.as_list(), column + list_indent_, false);
    }
    out_ += ' ';
    WriteLeaf(value, column + step_);
    return absl::OkStatus();
  }

  absl::Status WriteList(const List& list, int column, bool first_inline) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0 || !first_inline) Indent(column);
      out_ += "- ";
      const Value& item = list[i];
      absl::Status status;
      if (item.is_map() && !item.as_map().empty()) {
        status = WriteMap(item.as_map(), column + 2, true);
      } else if (item.is_list() && !item.as_list().empty()) {
        status = WriteList(item.as_list(), column + 2, true);
      } else {
        WriteLeaf(item, column + step_);
      }
      if (!status.ok()) return status;
    }
    return absl::OkStatus();
  }

  // A scalar or an empty collection, then the line's end. `block_indent`
  // is where continuation and block lines go.
  void WriteLeaf(const Value& value, int block_indent) {
    switch (value.kind()) {
      case Value::Kind::kNull: out_ += "null"; break;
      case Value::Kind::kBool: out_ += value.as_bool() ? "true" : "false"; break;
      case Value::Kind::kInt: out_ += std::to_string(value.as_int()); break;
      case Value::Kind::kBigInt: out_ += value.as_big_int().text; break;
      case Value::Kind::kFloat: out_ += yaml_internal::FormatFloat(value.as_float()); break;
      case Value::Kind::kList: out_ += "[]"; break;
      case Value::Kind::kMap: out_ += "{}"; break;
      case Value::Kind::kString:
        if (WriteScalarText(value.as_string(), false, block_indent, block_indent - step_)) {
          return;  // a block scalar ends its own lines
        }
        break;
    }
    out_ += '\n';
  }

  // Writes a text in its style. Returns true when it wrote a literal block
  // (which ends with a line feed). `parent_indent` is the column of the
  // node that holds the text; block lines go to `block_indent`.
  bool WriteScalarText(const std::string& text, bool is_key, int block_indent,
                       int parent_indent) {
    switch (yaml_internal::ChooseStyle(text, is_key)) {
      case Style::kPlain:
        Emit(text, !is_key && fold_, block_indent, /*plain=*/true);
        return false;
      case Style::kSingleQuoted:
        Emit(yaml_internal::SingleQuote(text), !is_key && fold_, block_indent, false);
        return false;
      case Style::kDoubleQuoted:
        Emit(yaml_internal::DoubleQuote(text), !is_key && fold_, block_indent, false);
        return false;
      case Style::kBinary:
        out_ += "!!binary ";
        out_ += absl::Base64Escape(text);
        return false;
      case Style::kLiteral:
        WriteLiteral(text, block_indent, block_indent - parent_indent);
        return true;
    }
    return false;
  }

  // Appends a one-line scalar form. When folding, a blank between two
  // non-blanks past column 80 becomes a line break and the continuation
  // indentation; readers fold the break back into one blank.
  void Emit(std::string_view form, bool fold, int indent, bool plain) {
    if (!fold) {
      out_ += form;
      return;
    }
    size_t line_start = out_.rfind('\n');
    line_start = line_start == std::string::npos ? 0 : line_start + 1;
    int column = ColumnsOf(std::string_view(out_).substr(line_start));
    for (size_t i = 0; i < form.size(); ++i) {
      char c = form[i];
      // Quoted forms keep their quotes on the first and last line.
      size_t first = plain ? 1 : 2, last = plain ? form.size() - 1 : form.size() - 2;
      if (c == ' ' && column > kWidth && i >= first && i < last && form[i - 1] != ' ' &&
          form[i + 1] != ' ' && (!plain || SafeLineStart(form[i + 1]))) {
        out_ += '\n';
        Indent(indent);
        column = indent;
        continue;
      }
      out_ += c;
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++column;
    }
  }

  // A plain scalar's continuation line must not start like an indicator.
  static bool SafeLineStart(char c) {
    return std::string_view("-?:,[]{}#&*!|>'\"%@`").find(c) == std::string_view::npos;
  }

  static int ColumnsOf(std::string_view line) {
    int columns = 0;
    for (char c : line) {
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++columns;
    }
    return columns;
  }

  void WriteLiteral(std::string_view text, int indent, int indicator) {
    out_ += '|';
    size_t trailing = 0;
    while (trailing < text.size() && text[text.size() - 1 - trailing] == '\n') ++trailing;
    if (text.front() == ' ' || text.front() == '\n') out_ += std::to_string(indicator);
    if (trailing == 0) {
      out_ += '-';
    } else if (trailing > 1 || trailing == text.size()) {
      // Keep: with clipping a block of empty lines only would read as "".
      out_ += '+';
    }
    out_ += '\n';
    std::string_view body = text;
    if (trailing > 0) body.remove_suffix(1);
    size_t start = 0;
    while (true) {
      size_t end = body.find('\n', start);
      std::string_view line = body.substr(start, end == std::string_view::npos ? end : end - start);
      if (!line.empty()) Indent(indent);
      out_ += line;
      out_ += '\n';
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }

  int step_;
  int list_indent_;
  bool fold_;
  std::string out_;
};

bool IsLetter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80; }
bool IsDigit(char32_t c) { return c >= '0' && c <= '9'; }

// Next code point of a key; bytes that are not valid UTF-8 stand alone.
char32_t NextCodePoint(std::string_view s, size_t& i) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
  if (i + len > s.size()) len = 1;
  char32_t cp = len == 1 ? b : b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    unsigned char c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      len = 1;
      cp = b;
      break;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

}  // namespace

absl::StatusOr<Map> ReadLoaderYaml(std::string_view text) { return Read(text, Dialect::kLoader); }

absl::StatusOr<Map> ReadMigrationYaml(std::string_view text) {
  return Read(text, Dialect::kMigration);
}

absl::StatusOr<std::string> WriteLoaderYaml(const Map& settings) {
  return Writer(Dialect::kLoader).Write(settings);
}

absl::StatusOr<std::string> WriteMigrationYaml(const Map& settings) {
  return Writer(Dialect::kMigration).Write(settings);
}

// Compares keys as sequences of tokens: a run of digits is one token with
// its numeric value (ties: the shorter run first), any other character is
// a token of its own. Between two characters: letters by code point; a
// letter before anything else right after a run of digits, else after it
// ('_' before letters); others by code point. A digit run against a
// character compares by the run's first digit. This keeps the order a
// strict weak ordering, which sorting needs.
bool KeyLess(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  bool after_digits = false;
  while (i < a.size() && j < b.size()) {
    size_t ai = i, bj = j;
    char32_t ca = NextCodePoint(a, i);
    char32_t cb = NextCodePoint(b, j);
    if (IsDigit(ca) && IsDigit(cb)) {
      // Whole runs, compared by value without converting (no overflow).
      i = ai, j = bj;
      while (i < a.size() && IsDigit(static_cast<unsigned char>(a[i]))) ++i;
      while (j < b.size() && IsDigit(static_cast<unsigned char>(b[j]))) ++j;
      std::string_view ra = a.substr(ai, i - ai), rb = b.substr(bj, j - bj);
      std::string_view va = ra.substr(std::min(ra.find_first_not_of('0'), ra.size()));
      std::string_view vb = rb.substr(std::min(rb.find_first_not_of('0'), rb.size()));
      if (va.size() != vb.size()) return va.size() < vb.size();
      if (va != vb) return va < vb;
      if (ra.size() != rb.size()) return ra.size() < rb.size();
      after_digits = true;
      continue;
    }
    if (ca == cb) {
      after_digits = false;
      continue;
    }
    bool la = IsLetter(ca), lb = IsLetter(cb);
    if (la && lb) return ca < cb;
    if (la || lb) return after_digits ? la : lb;
    return ca < cb;
  }
  return a.size() - i < b.size() - j;
}

}  // namespace gateway::config
