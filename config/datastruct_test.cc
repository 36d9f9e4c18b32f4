/*
 * Checks FieldMap against std::map as the model: the same random calls go to both, and Entries
 * copies each into a vector of pairs, so that content and order are compared together. A second
 * test covers construction and assignment from a std::map and a list with a repeated key.
 */
#include "config/datastruct.h"

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace gateway::config {
namespace {

std::vector<std::pair<std::string, FieldValue>> Entries(const FieldMap& m) {
  return {m.begin(), m.end()};
}
std::vector<std::pair<std::string, FieldValue>> Entries(const std::map<std::string, FieldValue>& m) {
  return {m.begin(), m.end()};
}

// Every way of adding entries, in random order and with random hints, must
// leave the same entries as std::map, across the move from the inline
// entries to the heap.
TEST(FieldMapTest, BehavesLikeStdMap) {
  // Chosen for ordering: the empty key sorts first, Temp before a, the bytes C3 A4 after zeta, and
  // valu, value and values share a prefix.
  const std::vector<std::string> keys = {"", "value", "a", "Temp", "zeta", "valu", "values", "\xc3\xa4"};
  std::mt19937 rng(42);
  for (int round = 0; round < 2000; ++round) {
    FieldMap m;
    std::map<std::string, FieldValue> want;
    // One to seven steps over eight keys: a round leaves the two inline entries only on its third
    // distinct key.
    const int steps = 1 + static_cast<int>(rng() % 7);
    for (int step = 0; step < steps; ++step) {
      const std::string& key = keys[rng() % keys.size()];
      const FieldValue value = static_cast<int64_t>(rng() % 100);
      switch (rng() % 4) {
        case 0:
          EXPECT_EQ(m.emplace(key, value).second, want.emplace(key, value).second);
          break;
        case 1:
          EXPECT_EQ(m.insert_or_assign(key, value).second, want.insert_or_assign(key, value).second);
          break;
        case 2:
          m[key] = value;
          want[key] = value;
          break;
        default: {
          // The range includes end() and ignores the key, so a hint may be right or wrong; a wrong
          // one must fall back to emplace.
          const size_t at = rng() % (m.size() + 1);
          const auto it = m.emplace_hint(m.begin() + at, key, value);
          want.emplace(key, value);
          EXPECT_EQ(it->first, key);
        }
      }
      ASSERT_EQ(Entries(m), Entries(want)) << "round " << round << " step " << step;
      ASSERT_EQ(m.size(), want.size());
    }
    const FieldMap copy = m;
    FieldMap moved = FieldMap(m);
    EXPECT_EQ(copy, m);
    EXPECT_EQ(moved, m);
    for (const auto& [key, value] : want) {
      ASSERT_NE(m.find(key), m.end());
      EXPECT_EQ(m.find(key)->second, value);
    }
    EXPECT_EQ(m.find("absent"), m.end());
  }
}

TEST(FieldMapTest, TakesAStdMapAndAnInitializerList) {
  const std::map<std::string, FieldValue> three = {{"b", 2.5}, {"a", int64_t{1}}, {"c", std::string("x")}};
  FieldMap m = three;
  EXPECT_EQ(Entries(m), Entries(three));
  // Three entries were on the heap and one fits inline, so the assignment has to empty the heap
  // vector, or begin() would still point into it.
  m = std::map<std::string, FieldValue>{{"value", int64_t{7}}};
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.begin()->first, "value");
  // The first of equal keys wins, as in std::map.
  const FieldMap list = {{"value", int64_t{1}}, {"a", int64_t{2}}, {"value", int64_t{3}}};
  EXPECT_EQ(Entries(list), Entries(std::map<std::string, FieldValue>{{"a", int64_t{2}}, {"value", int64_t{1}}}));
}

}  // namespace
}  // namespace gateway::config
