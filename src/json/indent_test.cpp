// The indented layout of compact JSON text.
#include "json/indent.h"

#include <gtest/gtest.h>

namespace korvane::json {
namespace {

TEST(IndentTest, LaysOutNestedValues) {
  EXPECT_EQ(Indent(R"({"a":[1,{"b":"x,:{}[]\"y"}],"c":{},"d":[],"e":null})"),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": \"x,:{}[]\\\"y\"\n    }\n  ],\n"
            "  \"c\": {},\n  \"d\": [],\n  \"e\": null\n}");
  EXPECT_EQ(Indent("{}"), "{}");
}

}  // namespace
}  // namespace korvane::json
