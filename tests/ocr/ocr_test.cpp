#include "ocr/ocr.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "support/screenshot.h"

namespace darv::ocr {
namespace {

using darv::testing::RenderScreenshot;
using darv::testing::Screenshot;

TEST(CleanText, SpacesAndLines) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"  Save   changes?  \n\n\nCancel\tOK \n", "Save changes?\nCancel OK"},
      // Tesseract separates Chinese characters; words of it must match whole.
      {"会 议 记录 已 经 保存", "会议记录已经保存"},
      {"请 在 Friday 之 前 确认 。", "请在 Friday 之前确认。"},
      {"全 角 ： ＯＫ", "全角：ＯＫ"},
      {"\xC2\xA0\n \n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanText(c.raw), c.want) << c.raw;
}

TEST(Choose, SettingsAgainstWhatIsInstalled) {
  const Installed both{true, "", {"chi_sim", "eng", "fra"}};
  const Installed english{true, "", {"eng"}};
  const Installed none{false, "cannot load libtesseract.so.5", {}};
  struct Case {
    const Installed* installed;
    std::optional<bool> enabled;
    std::vector<std::string> wanted;
    std::vector<std::string> languages;
    bool warns;
  } cases[] = {
      {&both, std::nullopt, {}, {"eng", "chi_sim"}, false},
      {&english, std::nullopt, {}, {"eng"}, false},  // Chinese only where installed
      {&both, false, {}, {}, false},
      {&none, false, {}, {}, false},
      {&none, std::nullopt, {}, {}, true},
      {&both, true, {"fra"}, {"fra"}, false},
      {&english, true, {"eng", "chi_sim"}, {"eng"}, true},
      {&english, true, {"deu"}, {}, true},
  };
  for (const auto& c : cases) {
    Choice got = Choose(*c.installed, c.enabled, c.wanted);
    EXPECT_EQ(got.Languages, c.languages);
    EXPECT_EQ(!got.Warning.empty(), c.warns) << got.Warning;
  }
}

bool TesseractMapped() {
  void* h = ::dlopen("libtesseract.so.5", RTLD_NOW | RTLD_NOLOAD);
  if (h != nullptr) ::dlclose(h);
  return h != nullptr;
}

// The real library on small screenshots: English dark on light, Chinese
// light on dark, both in one, one engine for all; the library is loaded by the first
// image only (not by Probe).
TEST(Engine, ReadsScreenshotsAndLetsGo) {
  const Installed installed = Probe();
  ASSERT_TRUE(installed.Library) << installed.Problem;
  EXPECT_EQ(installed.Languages, (std::vector<std::string>{"chi_sim", "eng"}));
  Engine engine({"eng", "chi_sim"});
  EXPECT_FALSE(engine.Loaded());
  EXPECT_FALSE(TesseractMapped());

  const std::string english = RenderScreenshot(
      {.lines = {"Connection refused by server", "Check the firewall settings"}, .size_px = 13});
  auto text = engine.Recognize(english);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_NE(text->find("Connection refused"), std::string::npos) << *text;
  EXPECT_NE(text->find("firewall"), std::string::npos) << *text;
  EXPECT_TRUE(engine.Loaded());
  EXPECT_TRUE(TesseractMapped());
  // Its OpenMP regions run on this thread: the executable's stand-ins for
  // libgomp's entry points are the ones the library binds to.
  Dl_info gomp{}, self{};
  ASSERT_NE(dladdr(dlsym(RTLD_DEFAULT, "GOMP_parallel_sections"), &gomp), 0);
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&Probe), &self), 0);
  EXPECT_EQ(gomp.dli_fbase, self.dli_fbase) << gomp.dli_fname;

  const std::string chinese = RenderScreenshot({.lines = {"会议记录已经保存到共享文件夹"},
                                                .font = testing::kChineseFont,
                                                .size_px = 15,
                                                .dark = true});
  text = engine.Recognize(chinese);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_NE(text->find("会议记录"), std::string::npos) << *text;
  EXPECT_NE(text->find("共享文件"), std::string::npos) << *text;

  // English lines that the first language reads well beside a Chinese one
  // that it cannot: both are found.
  const std::string mixed =
      RenderScreenshot({.lines = {"Upload finished without errors", "会议记录已经保存到共享文件夹"},
                        .font = testing::kChineseFont,
                        .size_px = 15});
  text = engine.Recognize(mixed);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_NE(text->find("Upload finished"), std::string::npos) << *text;
  EXPECT_NE(text->find("会议记录"), std::string::npos) << *text;

  EXPECT_FALSE(engine.Recognize("not an image"));
  engine.Release();
  EXPECT_FALSE(engine.Loaded());
  text = engine.Recognize(english);  // loads the models again
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_NE(text->find("firewall"), std::string::npos) << *text;
}

TEST(Engine, MissingModelFails) {
  Engine engine({"xx_none"});
  auto text = engine.Recognize(RenderScreenshot({.lines = {"Hello"}}));
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().message().find("xx_none"), std::string::npos) << text.error().message();
  EXPECT_FALSE(engine.Loaded());
}

}  // namespace
}  // namespace darv::ocr
