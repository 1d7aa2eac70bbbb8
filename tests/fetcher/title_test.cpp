#include <string>

#include <gtest/gtest.h>

#include "fetcher/fetcher.h"
#include "fetcher/title.h"

namespace darv::fetcher {
namespace {

TEST(IsURL, Cases) {
  const std::string addr = "https://example.com/";
  struct Case {
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"https://example.com", true},
      {"  read this https://example.com/a?b=1 later \n", true},
      {"http://", false},
      {"http:// x", false},
      {"ftp://example.com/file", false},
      {"HTTPS://EXAMPLE.COM", false},
      {"no address here", false},
      // Not valid UTF-8, still a non-space character after the slashes.
      {"http://\xff\xfe", true},
      // Trimmed length 199 counts, 200 does not; white space around is not counted.
      {addr + std::string(199 - addr.size(), 'a'), true},
      {" \t" + addr + std::string(199 - addr.size(), 'a') + "\n ", true},
      {addr + std::string(200 - addr.size(), 'a'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsURL(c.text), c.want) << "text: \"" << c.text << "\"";
  }
}

TEST(ExtractTitle, Cases) {
  const std::string t100(100, 'x');
  const std::string t150 = std::string(96, 'a') + "bcdefghij" + std::string(45, 'z');
  struct Case {
    std::string html;
    std::string want;
  };
  const Case cases[] = {
      {"<html><head><title>Hello World</title></head></html>", "Hello World"},
      {"<HTML><TITLE>\n    First line\n    second line\n  </TITLE>", "First line second line"},
      {"<title lang=\"en\" >Attrs</title>", "Attrs"},
      {"<title>A &amp; B</title>", "A &amp; B"},
      {"<title>One</title><title>Two</title>", "One"},
      {"<title>Mixed</TiTlE>", "Mixed"},
      {"<title></title>", ""},
      {"<title> \r\n\t </title>", ""},
      {"<p>no title element</p>", ""},
      {"<title>unterminated", ""},
      // Tabs, line ends and form feeds inside become single spaces.
      {"<title>\ta\tb\r\nc\f\fd \n</title>", "a b c d"},
      // Bytes are kept as they are (a GBK page, say).
      {"<title>\xc4\xe3\xba\xc3 x</title>", "\xc4\xe3\xba\xc3 x"},
      {"<title>" + t100 + "</title>", t100},
      {"<title>" + t150 + "</title>", t150.substr(0, 97) + "..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extractTitle(c.html), c.want) << "html: \"" << c.html << "\"";
  }
}

}  // namespace
}  // namespace darv::fetcher
