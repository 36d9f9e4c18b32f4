/*
 * Turns HCL text into a Map and a Map back into HCL text. Reading is recursive descent with one
 * token of lookahead: Advance puts the next token in tok_, and Body and ParseValue decide by it
 * and call each other for nested blocks, lists and objects. The first error ends the parse and
 * comes back as a status. Writing walks the Map with AppendBody for blocks and AppendValue for
 * what follows '=', with keys and texts quoted and escaped to suit the lexer.
 */
#include "config/hcl_format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "config/setting_text.h"
#include "config/yaml_scalar.h"

namespace gateway::config {
namespace {

enum class Tok { kEnd, kIdent, kString, kNumber, kPunct };

struct Token {
  Tok kind = Tok::kEnd;
  std::string text;  // decoded for strings
  int line = 0;
};


// Bytes from 0x80 up count as identifier characters, so UTF-8 words pass whole without being
// decoded.
bool IsIdentChar(char c) {
  return absl::ascii_isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
         static_cast<unsigned char>(c) >= 0x80;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  absl::StatusOr<Map> File() {
    // tok_ starts out as kEnd, so without this first Advance Body would take any text for an empty
    // one.
    if (absl::Status s = Advance(); !s.ok()) return s;
    Map out;
    if (absl::Status s = Body(&out, /*closing=*/false); !s.ok()) return s;
    return out;
  }

 private:
  absl::Status Error(int line, absl::string_view what) const {
    return absl::InvalidArgumentError(absl::StrFormat("hcl: line %d: %s", line, what));
  }

  // Blocks, their labels, objects and lists nest at most kMaxDepth deep, as
  // in the YAML readers: parsing and every later step over the settings
  // recurse once per level. Each level entered is left again once its
  // value is complete; an error ends the parse.
  static constexpr int kMaxDepth = 500;
  // Depth 500 passes and 501 fails. A block enters one level for its body and one per label, so `a
  // "b" "c" {` takes 3. The caller must subtract the same number afterwards, or siblings would add
  // up as if nested.
  absl::Status Enter(int line, int levels) {
    depth_ += levels;
    if (depth_ > kMaxDepth) return Error(line, absl::StrFormat("exceeded max depth of %d", kMaxDepth));
    return absl::OkStatus();
  }

  bool IsPunct(char c) const { return tok_.kind == Tok::kPunct && tok_.text.size() == 1 && tok_.text[0] == c; }

  // Moves tok_ to the next token.
  absl::Status Advance() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      // Line ends separate nothing and are only counted: `a = 1 b = 2` reads the same on one line
      // as on two.
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == '#' || (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/')) {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '*') {
        const size_t end = text_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return Error(line_, "unterminated comment");
        for (size_t i = pos_; i < end; ++i) line_ += text_[i] == '\n';
        pos_ = end + 2;
      } else {
        break;
      }
    }
    // Set before the end check, so that tok_ becomes kEnd there; Body and the list loop need that
    // to stop.
    tok_ = Token{Tok::kEnd, "", line_};
    if (pos_ >= text_.size()) return absl::OkStatus();
    const char c = text_[pos_];
    if (c == '"') return String();
    if (c == '<' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '<') return Error(line_, "heredocs are not read");
    // Must come before the identifier test, which accepts digits and '-' too. A sign continues the
    // token only straight after e or E: `1e-5` is one token, `1-5` is two. Letters are taken as
    // well, so `12abc` reaches Number whole and is refused there.
    if (absl::ascii_isdigit(static_cast<unsigned char>(c)) || c == '-') {
      const size_t start = pos_++;
      while (pos_ < text_.size() && (absl::ascii_isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '.' ||
                                     ((text_[pos_] == '-' || text_[pos_] == '+') &&
                                      (text_[pos_ - 1] == 'e' || text_[pos_ - 1] == 'E')))) {
        ++pos_;
      }
      tok_ = Token{Tok::kNumber, std::string(text_.substr(start, pos_ - start)), line_};
      return absl::OkStatus();
    }
    if (IsIdentChar(c)) {
      const size_t start = pos_;
      while (pos_ < text_.size() && IsIdentChar(text_[pos_])) ++pos_;
      tok_ = Token{Tok::kIdent, std::string(text_.substr(start, pos_ - start)), line_};
      return absl::OkStatus();
    }
    if (c == '=' || c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':') {
      ++pos_;
      tok_ = Token{Tok::kPunct, std::string(1, c), line_};
      return absl::OkStatus();
    }
    return Error(line_, absl::StrCat("unexpected character ", absl::CHexEscape(std::string(1, c))));
  }

  absl::Status String() {
    const int line = line_;
    std::string out;
    ++pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        tok_ = Token{Tok::kString, std::move(out), line};
        return absl::OkStatus();
      }
      // A raw line end is not allowed inside quotes, so a missing quote is reported with the line
      // where the text began.
      if (c == '\n') break;
      // Only a doubled mark before '{' is collapsed. In `$$${` the first '$' does not match, as
      // the three bytes from it are `$$$`, and is copied; then `$${` gives `${`, so the result is
      // `$${`.
      if ((c == '$' || c == '%') && text_.substr(pos_, 3) == std::string({c, c, '{'})) {
        out.push_back(c);
        out.push_back('{');
        pos_ += 3;
        continue;
      }
      if (c != '\\') {
        out.push_back(c);
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= text_.size()) break;
      const char e = text_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case '\\': case '"': out.push_back(e); break;
        case 'u':
        case 'U': {
          const size_t digits = e == 'u' ? 4 : 8;
          uint32_t cp = 0;
          const auto [end, ec] = std::from_chars(text_.data() + pos_, text_.data() + std::min(pos_ + digits, text_.size()), cp, 16);
          if (ec != std::errc() || end != text_.data() + pos_ + digits || cp > 0x10FFFF) {
            return Error(line, "invalid unicode escape");
          }
          pos_ += digits;
          AppendUtf8(cp, &out);
          break;
        }
        default:
          return Error(line, absl::StrCat("invalid escape \\", std::string(1, e)));
      }
    }
    return Error(line, "unterminated text");
  }

  // Items until the end of the text or, when `closing`, a '}' (consumed).
  absl::Status Body(Map* out, bool closing) {
    while (true) {
      if (tok_.kind == Tok::kEnd) return closing ? Error(tok_.line, "missing '}'") : absl::OkStatus();
      if (closing && IsPunct('}')) return Advance();
      if (tok_.kind != Tok::kIdent && tok_.kind != Tok::kString) return Error(tok_.line, "expected a key");
      std::string key = tok_.text;
      const int line = tok_.line;
      // Covers blocks too: `a "b" {}` followed by `a "c" {}` fails instead of merging, since both
      // define a.
      for (const auto& entry : *out) {
        if (entry.first == key) return Error(line, absl::StrCat("key \"", key, "\" already defined"));
      }
      if (absl::Status s = Advance(); !s.ok()) return s;
      if (IsPunct('=') || IsPunct(':')) {
        if (absl::Status s = Advance(); !s.ok()) return s;
        absl::StatusOr<Value> value = ParseValue();
        if (!value.ok()) return value.status();
        out->emplace_back(std::move(key), *std::move(value));
      } else {
        std::vector<std::string> labels;
        while (tok_.kind == Tok::kIdent || tok_.kind == Tok::kString) {
          labels.push_back(tok_.text);
          if (absl::Status s = Advance(); !s.ok()) return s;
        }
        if (!IsPunct('{')) return Error(tok_.line, absl::StrCat("expected '=' or a block after \"", key, "\""));
        const int levels = 1 + static_cast<int>(labels.size());
        if (absl::Status s = Enter(tok_.line, levels); !s.ok()) return s;
        if (absl::Status s = Advance(); !s.ok()) return s;
        Map body;
        if (absl::Status s = Body(&body, true); !s.ok()) return s;
        depth_ -= levels;
        Value value(std::move(body));
        // Wraps from the last label outward: for `a "b" "c" { x = 1 }` the body becomes {c: {x:
        // 1}}, then {b: {c: {x: 1}}}, which is stored under a.
        for (auto it = labels.rbegin(); it != labels.rend(); ++it) value = Value(Map{{*it, std::move(value)}});
        out->emplace_back(std::move(key), std::move(value));
      }
      // The comma is optional after an entry and may stand before '}', but a second one in a row
      // fails, as it is no key.
      if (IsPunct(',')) {
        if (absl::Status s = Advance(); !s.ok()) return s;
      }
    }
  }

  absl::StatusOr<Value> ParseValue() {
    // A copy, because Advance overwrites tok_ while the text and line are still needed.
    const Token token = tok_;
    if (token.kind == Tok::kString) {
      if (absl::Status s = Advance(); !s.ok()) return s;
      return Value(token.text);
    }
    if (token.kind == Tok::kNumber) {
      if (absl::Status s = Advance(); !s.ok()) return s;
      return Number(token);
    }
    if (token.kind == Tok::kIdent) {
      if (absl::Status s = Advance(); !s.ok()) return s;
      if (token.text == "true") return Value(true);
      if (token.text == "false") return Value(false);
      if (token.text == "null") return Value();
      // The word itself is not repeated: it may be a password left unquoted.
      return Error(token.line, "a value that is no number, text, true, false or null (texts need double quotes)");
    }
    if (IsPunct('[')) {
      if (absl::Status s = Enter(token.line, 1); !s.ok()) return s;
      if (absl::Status s = Advance(); !s.ok()) return s;
      List items;
      // Tested again after each comma, so `[1, 2,]` ends normally, while `[1 2]` fails for the
      // missing comma and `[,]` because ',' starts no value.
      while (!IsPunct(']')) {
        if (tok_.kind == Tok::kEnd) return Error(token.line, "missing ']'");
        absl::StatusOr<Value> item = ParseValue();
        if (!item.ok()) return item.status();
        items.push_back(*std::move(item));
        if (IsPunct(',')) {
          if (absl::Status s = Advance(); !s.ok()) return s;
        } else if (!IsPunct(']')) {
          return Error(tok_.line, "expected ',' or ']'");
        }
      }
      if (absl::Status s = Advance(); !s.ok()) return s;
      --depth_;
      return Value(std::move(items));
    }
    if (IsPunct('{')) {
      if (absl::Status s = Enter(token.line, 1); !s.ok()) return s;
      if (absl::Status s = Advance(); !s.ok()) return s;
      Map body;
      if (absl::Status s = Body(&body, true); !s.ok()) return s;
      --depth_;
      return Value(std::move(body));
    }
    return Error(token.line, "expected a value");
  }

  // The spelling decides the type: `1` is an integer, `1.0` and `1e3` are floating-point. Both
  // branches demand that the whole token was used, which refuses `12abc` and a lone `-`.
  absl::StatusOr<Value> Number(const Token& token) const {
    const std::string& t = token.text;
    if (t.find_first_of(".eE") == std::string::npos) {
      int64_t i = 0;
      const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), i);
      if (end == t.data() + t.size()) {
        if (ec == std::errc()) return Value(i);
        // from_chars passes over all the digits even when the value does not fit, so
        // 9223372036854775808, one above the int64_t maximum, arrives here and keeps its digits as
        // text.
        if (ec == std::errc::result_out_of_range) return Value(BigInt{t});
      }
    } else {
      char* end = nullptr;
      const double d = std::strtod(t.c_str(), &end);
      if (end == t.c_str() + t.size()) return Value(d);
    }
    return Error(token.line, "invalid number");
  }

  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 1;
  int depth_ = 0;
  Token tok_;
};

// Stricter than the lexer, which also takes '.' and bytes from 0x80 up. A leading digit or '-'
// must be quoted, since Advance would make a number of it and Body accepts no number as a key.
bool IsIdentifier(std::string_view key) {
  if (key.empty() || !(absl::ascii_isalpha(static_cast<unsigned char>(key[0])) || key[0] == '_')) return false;
  for (char c : key) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return key != "true" && key != "false" && key != "null";
}

void AppendString(std::string_view text, std::string* out) {
  out->push_back('"');
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\\': out->append("\\\\"); break;
      case '"': out->append("\\\""); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      // Doubled only where '{' follows, as String collapses a pair only there: `${x}` becomes
      // `$${x}`, while `$5` stays.
      case '$':
      case '%':
        out->push_back(c);
        if (i + 1 < text.size() && text[i + 1] == '{') out->push_back(c);
        break;
      default:
        // Without the cast, bytes from 0x80 up would be negative where char is signed and be
        // escaped one by one, tearing UTF-8 sequences apart; they are copied unchanged instead.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          absl::StrAppendFormat(out, "\\u%04X", static_cast<unsigned char>(c));
        } else {
          out->push_back(c);
        }
    }
  }
  out->push_back('"');
}

void AppendKey(std::string_view key, std::string* out) {
  if (IsIdentifier(key)) {
    out->append(key.data(), key.size());
  } else {
    AppendString(key, out);
  }
}

// `path` only names the setting in error messages; the items of a list share the list's path. On
// failure `out` is left partly written.
absl::Status AppendValue(const Value& value, const std::string& path, std::string* out) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      out->append("null");
      return absl::OkStatus();
    case Value::Kind::kBool:
      out->append(value.as_bool() ? "true" : "false");
      return absl::OkStatus();
    case Value::Kind::kInt:
      absl::StrAppend(out, value.as_int());
      return absl::OkStatus();
    case Value::Kind::kBigInt:
      out->append(yaml_internal::IntDecimalText(value.as_big_int().text));
      return absl::OkStatus();
    case Value::Kind::kFloat: {
      const double d = value.as_float();
      if (!std::isfinite(d)) return absl::InvalidArgumentError(absl::StrCat("cannot write ", path, ": HCL has no NaN or infinity"));
      char buf[64];
      const auto result = std::to_chars(buf, buf + sizeof(buf), d);
      std::string text(buf, result.ptr);
      // to_chars writes 5.0 as `5`, which Number would read back as an integer, hence the added
      // `.0`; `1e+22` already has its 'e'.
      if (text.find_first_of(".e") == std::string::npos) text += ".0";
      out->append(text);
      return absl::OkStatus();
    }
    case Value::Kind::kString:
      AppendString(value.as_string(), out);
      return absl::OkStatus();
    case Value::Kind::kList: {
      out->push_back('[');
      bool first = true;
      for (const Value& item : value.as_list()) {
        if (!first) out->append(", ");
        first = false;
        if (absl::Status s = AppendValue(item, path, out); !s.ok()) return s;
      }
      out->push_back(']');
      return absl::OkStatus();
    }
    case Value::Kind::kMap: {
      // Only maps inside lists get here, directly or nested in such a map, because AppendBody
      // writes the others as blocks.
      out->push_back('{');
      bool first = true;
      for (const auto* entry : SortedEntries(value.as_map())) {
        out->append(first ? " " : ", ");
        first = false;
        AppendKey(entry->first, out);
        out->append(" = ");
        if (absl::Status s = AppendValue(entry->second, absl::StrCat(path, ".", entry->first), out); !s.ok()) return s;
      }
      out->append(first ? "}" : " }");
      return absl::OkStatus();
    }
  }
  return absl::OkStatus();
}

absl::Status AppendBody(const Map& map, const std::string& prefix, int indent, std::string* out) {
  for (const auto* entry : SortedEntries(map)) {
    // An empty prefix marks the top level; joining it as well would start the path in messages
    // with a dot.
    const std::string path = prefix.empty() ? entry->first : absl::StrCat(prefix, ".", entry->first);
    out->append(static_cast<size_t>(indent), ' ');
    AppendKey(entry->first, out);
    if (entry->second.is_map()) {
      if (entry->second.as_map().empty()) {
        out->append(" {}\n");
        continue;
      }
      out->append(" {\n");
      if (absl::Status s = AppendBody(entry->second.as_map(), path, indent + 2, out); !s.ok()) return s;
      out->append(static_cast<size_t>(indent), ' ');
      out->append("}\n");
      continue;
    }
    out->append(" = ");
    if (absl::Status s = AppendValue(entry->second, path, out); !s.ok()) return s;
    out->push_back('\n');
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<Map> ReadHcl(std::string_view text) { return Parser(text).File(); }

// The text is returned only if every value could be written; an empty Map gives an empty text.
absl::StatusOr<std::string> WriteHcl(const Map& settings) {
  std::string out;
  if (absl::Status s = AppendBody(settings, "", 0, &out); !s.ok()) return s;
  return out;
}

}  // namespace gateway::config
