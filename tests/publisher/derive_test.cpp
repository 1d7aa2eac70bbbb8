#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/time.h"
#include "publisher/derive.h"

namespace darv::publisher {
namespace {

// 2025-03-15 12:00:00 UTC: mid-March in every time zone.
const base::Time kMarch = base::Time::Local(int64_t{1742040000} * 1'000'000'000);

TEST(ExtractTitle, FirstLevelOneHeadingOrTheTime) {
  const std::string now = kMarch.Format("%Y-%m-%d %H:%M:%S");
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"# My note\n\nbody\n\n## Section\nmore\n", "My note"},
      {"intro\n#\tTabbed   title  \r\nrest", "Tabbed   title"},
      {"## Only a section\ntext", now},
      {"#NoSpace\n", now},
      {"  # indented\n", now},
      {"plain text", now},
      {"## Sub\n# Main\n", "Main"},
  };
  for (const auto& c : cases) EXPECT_EQ(extractTitle(c.text, kMarch), c.want) << c.text;
  EXPECT_EQ(now.size(), 19u);
}

TEST(StripMarkdown, RemovesMarkup) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"# My note\n\nIntro\n\n## Section\nBody", "My note\n\nIntro\n\nSection\nBody"},
      {"###### six\n####### seven", "six\n####### seven"},
      {"a *one* b **two** c ***three***", "a one b two c three"},
      {"a _one_ b __two__ c ___three___", "a one b two c three"},
      {"see ![alt](http://x/a.png) and ![](http://x/b.png) end", "see  and  end"},
      {"a [link text](http://example.com) b", "a link text b"},
      {"before\n```go\ncode()\n```\nafter", "before\n\nafter"},
      {"run `make test` now", "run make test now"},
      {"  \n plain \n ", "plain"},
      // Invalid UTF-8 does not stop the patterns.
      {"**\xff\xfe**", "\xff\xfe"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripMarkdown(c.text), c.want) << c.text;
}

TEST(DefaultTags, YearAndMonth) { EXPECT_EQ(defaultTags(kMarch), "202503"); }

TEST(FormatValue, OneLineRendering) {
  struct Case {
    std::string json;
    std::string want;
  };
  const Case cases[] = {
      {R"({"msg":"bad request","code":7})", "[code:7 msg:bad request]"},
      {R"({"b":true,"a":false,"c":null})", "[a:false b:true c:<nil>]"},
      {R"({"n":1.5,"m":-2,"big":1e21,"int_float":3.0,"small":0.0001})",
       "[big:1e+21 int_float:3 m:-2 n:1.5 small:0.0001]"},
      {R"({"z":{"y":{"x":"deep"},"a":[]}})", "[z:[a:[] y:[x:deep]]]"},
      {R"({"list":[1,"two",[3],{"k":"v"},null]})", "[list:[1 two [3] [k:v] <nil>]]"},
      {R"({})", "[]"},
      {R"(7)", "7"},
  };
  for (const auto& c : cases) {
    auto v = base::ParseJson(c.json);
    ASSERT_TRUE(v.has_value()) << c.json;
    EXPECT_EQ(FormatValue(*v), c.want) << c.json;
  }
}

}  // namespace
}  // namespace darv::publisher
