/*
 * Maps text to lower, upper or folded case. LowerKey and UpperKey treat pure ASCII with byte
 * arithmetic and hand other text to MapCodePoints with an ICU mapping. EqualFold folds both sides
 * through the same helper and compares the results.
 */
#include "config/case_fold.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace gateway::config {
namespace {

// Applies `map` to every valid code point of `text`.
template <typename F>
std::string MapCodePoints(std::string_view text, F map) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // U8_NEXT gives a negative c for an ill-formed sequence but has already moved i past it, so
    // the loop still advances: in 41 FF 42 only FF is copied here.
    if (c < 0) {
      out.append(text.substr(start, i - start));
      continue;
    }
    const UChar32 mapped = map(c);
    char buf[U8_MAX_LENGTH];
    int32_t n = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, U8_MAX_LENGTH, mapped, error);
    if (error) {
      out.append(text.substr(start, i - start));
    } else {
      out.append(buf, n);
    }
  }
  return out;
}

bool IsAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string LowerKey(std::string_view key) {
  if (IsAscii(key)) {
    std::string out(key);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  return MapCodePoints(key, [](UChar32 c) { return u_tolower(c); });
}

std::string UpperKey(std::string_view key) {
  if (IsAscii(key)) {
    std::string out(key);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  return MapCodePoints(key, [](UChar32 c) { return u_toupper(c); });
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Differing sizes must not end the comparison, since folding can change the byte length: the
  // Kelvin sign, three bytes, folds to the one-byte k.
  if (a.size() == b.size() && a == b) return true;
  const auto fold = [](UChar32 c) { return u_foldCase(c, U_FOLD_CASE_DEFAULT); };
  return MapCodePoints(a, fold) == MapCodePoints(b, fold);
}

}  // namespace gateway::config
