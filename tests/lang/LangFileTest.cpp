// The shipped language file: every key the program asks for, the fixed
// texts, placeholders and markup; and the same file packed into this
// executable as resource XML 131, loaded through the resource lookup.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cstdlib>
#include <map>

#include "app/log/CSimpleLog.h"
#include "platform/base/Utf8.h"
#include "tests/support/Sandbox.h"
#include "ui/CLangManager.h"

using qel::test::Sandbox;

namespace {

// Every key with the placeholders its text must carry, in order.
const std::map<std::string, std::string> kKeys = {
    {"Btn_Install", ""}, {"Btn_Run", ""}, {"Btn_Modify", ""}, {"Btn_Minimal", ""},
    {"Lbl_InstallFolder", ""}, {"Lbl_selectlang", ""}, {"Lbl_CheckWarn", ""},
    {"Lbl_Check", ""}, {"Btn_Privacy", ""}, {"Btn_License", ""}, {"Btn_Close", ""},
    {"Lbl_ProgressTip", "%d%s"}, {"TrayIconTip1", "%s"}, {"TrayIconTip2", "%s%d%s"}, {"TrayIconTip3", "%s"},
    {"TrayMenuTxt", ""}, {"SelectFolderTip", ""}, {"Lbl_offlineInstaller", ""}, {"Lbl_Install_Kpx", ""},
    {"tipmsg_close", ""}, {"tipmsg_close2", "%s"}, {"tipmsg_installed", ""}, {"tipmsg_adminpath", ""},
    {"errmsg_pathnoexist", ""}, {"reported_tip", ""}, {"information", ""}, {"error", ""}, {"warning", ""},
    {"install_wizard", ""}, {"install_failed", ""}, {"if_install_failed_tip", ""}, {"check_network", ""},
    {"check_disk", ""}, {"retry", ""}, {"download_pkg", ""}, {"report_contact_tip", ""},
    {"contact_tip", ""}, {"remark_tip", ""}, {"get_help", ""}, {"send_error_report", ""},
    // kept in the file, not used by the program
    {"errmsg_md5", ""}, {"errmsg_disk", ""}, {"errmsg_connect", ""}, {"errmsg_downfailed", ""},
    {"errmsg_install", ""}, {"tipmsg_licenseaccept", ""}, {"tipmsg_webdown", ""}, {"Lbl_JoinUserExp", ""},
};

// Compared byte for byte after loading with the maker's own brand, so spaces and full-width
// punctuation count: the blank at the end of Btn_Install is part of the text. A text changed here
// must keep the placeholders that kKeys lists for the same key.
const std::map<std::string, std::string> kFixedTexts = {
    {"Btn_Install", "开始安装 "},
    {"TrayIconTip2", "%s正在安装，已完成%d%s"},
    {"Lbl_ProgressTip", "正在安装，点击“隐藏”以最小化程序（已完成%d%s）"},
    {"Btn_Privacy", "{f 1}{c #434549}{/c} {u}{l}{c #0098EF}隐私协议{/c}{/l}{/u} {/f}"},
    {"Lbl_Check", "{f 1}{c #434549}点击“开始安装”按钮代表你同意{/c}{/f}"},
    {"tipmsg_close", "你确定要取消该进程？如果这样，安装程序将停止。"},
    {"tipmsg_close2", "%s安装成功，你确定要关闭该窗口？"},
    {"tipmsg_installed", "此设备已经安装我们的软件，该安装程序可能会覆盖它，你确定要继续吗？"},
    {"tipmsg_adminpath", "为避免系统权限问题，请选择其他安装路径，或使用默认路径。"},
    {"errmsg_pathnoexist", "无效的路径，请重新选择"},
    {"reported_tip", "已发送，感谢您的反馈"},
    {"information", "提示"},
    {"error", "错误"},
    {"warning", "警告"},
    {"TrayMenuTxt", "退出"},
    {"TrayIconTip1", "%s等待中"},
    {"TrayIconTip3", "%s安装完成，欢迎体验产品"},
    {"SelectFolderTip", "请选择保存路径。"},
};

// These must open with {f 1}; balanced markup is demanded of all of kKeys, not just of these.
const char* const kMarkupKeys[] = {"Lbl_Check", "Btn_Privacy", "Btn_License", "Lbl_Install_Kpx"};

std::string SourceFile() {
  return Sandbox::ReadFile(qel::test::SourcePath("resources/lang.xml"));
}

// Reads the items with pugixml alone, independently of CLangManager. A document that does not
// parse gives an empty map, a repeated name keeps its last text, and text().get() returns just the
// first text or CDATA piece of an item.
std::map<std::string, std::string> AllItems(const std::string& document) {
  std::map<std::string, std::string> items;
  pugi::xml_document doc;
  if (!doc.load_buffer(document.data(), document.size())) return items;
  for (pugi::xml_node item : doc.child("Lang").children("item")) items[item.attribute("name").value()] = item.text().get();
  return items;
}

// Collects the two-character pieces that start at a %, in order: "%s正在安装，已完成%d%s" gives "%s%d%s".
// Stepping by two makes "%%" one piece instead of two overlapping ones.
std::string Placeholders(const std::string& text) {
  std::string out;
  for (size_t i = text.find('%'); i != std::string::npos; i = text.find('%', i + 2)) out += text.substr(i, 2);
  return out;
}

// True when every {f n} {c ...} {u} {l} is closed, innermost first.
bool MarkupBalanced(const std::string& text) {
  // Serves as a stack of tag letters. "{f 1}{c #434549}{/c}{/f}" takes it through f, fc, f and
  // empty, which is balanced; "{u}{l}{/u}" fails because l is on top. What follows an opening
  // letter is not examined.
  std::string open;
  for (size_t i = text.find('{'); i != std::string::npos; i = text.find('{', i + 1)) {
    // Keeps the reads at i + 1 and i + 2 inside the text; even the shortest tag, {u}, needs both.
    if (i + 2 >= text.size()) return false;
    if (text[i + 1] == '/') {
      // The empty test has to come first, since back() on an empty string is undefined. compare()
      // may start right at the end of the text; it then sees an empty piece and reports a mismatch
      // without throwing.
      if (open.empty() || open.back() != text[i + 2] || text.compare(i + 3, 1, "}") != 0) return false;
      open.pop_back();
    } else {
      if (std::string("fcul").find(text[i + 1]) == std::string::npos) return false;
      open += text[i + 1];
    }
  }
  return open.empty();
}

TEST(LangFile, HoldsExactlyTheKnownKeysOnce) {
  const std::string file = SourceFile();
  ASSERT_TRUE(qel::IsValidUtf8(file));
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_buffer(file.data(), file.size()));
  // Counts names, because a map of texts like the one from AllItems would hide a duplicate. An
  // item without a name is counted under "" and fails as unknown.
  std::map<std::string, int> seen;
  for (pugi::xml_node item : doc.child("Lang").children("item")) ++seen[item.attribute("name").value()];
  for (const auto& [key, count] : seen) {
    EXPECT_EQ(count, 1) << key;
    EXPECT_TRUE(kKeys.count(key)) << "unknown key " << key;
  }
  for (const auto& [key, placeholders] : kKeys) EXPECT_TRUE(seen.count(key)) << "missing " << key;
}

TEST(LangFile, TextsCarryTheirPlaceholdersAndBalancedMarkup) {
  const auto items = AllItems(SourceFile());
  for (const auto& [key, placeholders] : kKeys) {
    auto it = items.find(key);
    ASSERT_NE(it, items.end()) << key;
    EXPECT_FALSE(it->second.empty()) << key;
    // Compared as one string, so swapped placeholders fail even when their number is right.
    EXPECT_EQ(Placeholders(it->second), placeholders) << key;
    EXPECT_TRUE(MarkupBalanced(it->second)) << key << ": " << it->second;
  }
  for (const char* key : kMarkupKeys) EXPECT_EQ(items.at(key).rfind("{f 1}", 0), 0u) << key;
}

TEST(LangFile, FixedTextsAreExact) {
  CLangManager lang;
  ASSERT_TRUE(lang.LoadLangText(SourceFile(), "Tessaravine"));
  for (const auto& [key, text] : kFixedTexts) EXPECT_EQ(lang.GetText(key), text) << key;

  // Not among kFixedTexts: only the markup around this text and the product name inside it are
  // pinned, so the wording between them may change.
  const std::string kpx = lang.GetText("Lbl_Install_Kpx");
  EXPECT_EQ(kpx.rfind("{f 1}{c #434549}", 0), 0u) << kpx;
  EXPECT_NE(kpx.find("Tessaravine Muse Deck"), std::string::npos) << kpx;
  EXPECT_EQ(kpx.substr(kpx.size() - 8), "{/c}{/f}") << kpx;
}

TEST(LangFile, ReBrandingReachesTheMakersTexts) {
  CLangManager lang;
  ASSERT_TRUE(lang.LoadLangText(SourceFile(), "Acme"));
  EXPECT_NE(lang.GetText("Lbl_Install_Kpx").find("Acme Muse Deck"), std::string::npos);
  EXPECT_EQ(lang.GetText("install_wizard").find("Tessaravine"), std::string::npos);
  EXPECT_NE(lang.GetText("install_wizard").find("Acme"), std::string::npos);
  EXPECT_EQ(lang.GetText("Btn_Install"), "开始安装 ");
}

TEST(LangFile, LoadsFromTheExecutablesResource) {
  Sandbox box;
  setenv("LC_ALL", "C", 1);
  qel::CSimpleLog::Open("zxQEL.log");
  CLangManager lang;
  const bool loaded = lang.loadLangXML("Tessaravine");
  // The log is read and closed before the ASSERT, which leaves the function on failure and would
  // otherwise skip Close().
  const std::string log = Sandbox::ReadFile(qel::CSimpleLog::Path());
  qel::CSimpleLog::Close();
  ASSERT_TRUE(loaded);
  EXPECT_NE(log.find(" - loadLangXML\n"), std::string::npos) << log;
  // GetText answers with the key itself when a text is missing or empty, so a different answer
  // shows that the item came out of the resource.
  for (const auto& [key, placeholders] : kKeys) EXPECT_NE(lang.GetText(key), key) << key;
  EXPECT_EQ(lang.GetText("Btn_Install"), "开始安装 ");
  EXPECT_EQ(AllItems(SourceFile()).at("Btn_Run"), lang.GetText("Btn_Run"));
}

}  // namespace
