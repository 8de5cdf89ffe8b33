// The skin's font face behind the alias: with the CJK face tools/deps.sh
// installs, and on a machine without any CJK face (an empty fontconfig),
// where texts still render and the log says so once.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/toolkit/ToolkitFixture.h"
#include "ui/toolkit/CLabelUI.h"
#include "ui/toolkit/CPaintManagerUI.h"
#include "ui/toolkit/FontAlias.h"

namespace qel::ui {
namespace {

using test::LogCapture;
using test::UiLoop;

bool RenderText(const std::string& path) {
  UiLoop loop;
  CPaintManagerUI manager;
  manager.Fonts().Add(1, FontSpec{"思源黑体", 14}, true);
  auto label = std::make_unique<CLabelUI>();
  label->SetText("开始安装 Install");
  manager.AttachRoot(std::move(label));
  manager.SetClientSize({200, 40});
  return manager.RenderToPng(path);
}

TEST(FontAliasTest, TheSkinFaceIsTheInstalledCjkFace) {
  LogCapture log;
  EXPECT_TRUE(InstallFontAlias("思源黑体"));
  EXPECT_TRUE(InstallFontAlias("思源黑体"));  // once per process
  EXPECT_EQ(log.Count("fonts: [思源黑体] is drawn with [WenQuanYi Micro Hei]."), 1);
  qel::test::Sandbox box;
  EXPECT_TRUE(RenderText(box.Path("text.png")));
}

TEST(FontAliasTest, WithoutAnyCjkFaceTextsStillRenderAndTheLogSaysSoOnce) {
  LogCapture log;
  qel::test::Sandbox box;
  std::string conf = box.Path("fonts.conf");
  qel::test::Sandbox::WriteFile(conf, "<?xml version=\"1.0\"?><fontconfig><dir>" + box.Path("nofonts") +
                                          "</dir><cachedir>" + box.Path("cache") + "</cachedir></fontconfig>");
  setenv("FONTCONFIG_FILE", conf.c_str(), 1);
  EXPECT_FALSE(InstallFontAlias("思源黑体"));
  EXPECT_FALSE(InstallFontAlias("思源黑体"));
  EXPECT_EQ(log.Count("fonts: no CJK face is installed; [思源黑体] falls back to the default face."), 1);
  EXPECT_TRUE(RenderText(box.Path("text.png")));
  unsetenv("FONTCONFIG_FILE");
}

}  // namespace
}  // namespace qel::ui
