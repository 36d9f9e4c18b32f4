#include "internal/handler/grpc/payload_deep_flow.h"

#include <optional>
#include <string>

#include "gtest/gtest.h"

namespace gateway::buffer::payload_internal {
namespace {

TEST(BlankDeepFlowTest, BlanksWhatOpensTooDeepUpToTheOutermostEnd) {
  struct Case {
    std::string text;
    size_t from;
    size_t depth;
    std::optional<std::string> want;  // nullopt: the text has a syntax error
  };
  const Case cases[] = {
      {"[[x, [y]], z]", 1, 1, R"([""      , z])"},
      // Every deep collection up to the end of the outermost one.
      {"[[a],[b]]", 1, 1, R"(["" ,"" ])"},
      {"[[[[a]]], [b]] [c]", 1, 1, R"([""     , "" ] [c])"},
      {"[a] rest", 0, 0, R"(""  rest)"},
      // Brackets in quoted texts and comments do not count; plain texts
      // end at a bracket.
      {R"([["]", ']''['], c])", 1, 1, R"([""           , c])"},
      {"[[a # ]\n], c]", 1, 1, R"([""      , c])"},
      {"[[a]b], c]", 1, 1, R"(["" b], c])"},
      // An anchor or tag goes with its collection.
      {"[&x [a], b]", 1, 1, R"([""    , b])"},
      {"[!t [a], b]", 1, 1, R"([""    , b])"},
      // Not closed, or an escape the reader refuses inside.
      {"[[a]", 1, 1, std::nullopt},
      {R"([["a\/b"]])", 1, 1, std::nullopt},
      {R"([["\ud800"]])", 1, 1, std::nullopt},
      {R"([['a]])", 1, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    const bool ok = BlankDeepFlow(text, c.from, c.depth);
    EXPECT_EQ(ok, c.want.has_value()) << c.text;
    if (ok && c.want) {
      EXPECT_EQ(text, *c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace gateway::buffer::payload_internal
