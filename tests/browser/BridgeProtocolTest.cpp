// The bridge's replies to the texts a page may send, and which of them reach
// the shell.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/browser/BridgeProtocol.h"
#include "ui/browser/CWebBrowserExUI.h"

namespace qel::ui {
namespace {

// Runs without a display or a web view: each text goes to BridgeReply with a lambda in place of
// the shell, and both the reply and the URLs handed to the lambda are checked. The later tests
// call BridgeUrl and IsBrowsableUrl directly, so a failure there points at the extraction or the
// scheme check.
TEST(BridgeProtocol, RepliesAndWhatIsOpened) {
  // Left open after the comma so that each row adds its own url member and closing brace.
  const std::string pre = R"({"action":"ZX_APP_OPEN_BROWSER","mode":"h5_to_app",)";
  struct Case {
    std::string text;
    std::string_view reply;
    std::string opened;  // "" = the shell is not called
    // What the lambda returns as the shell's result: 31 and 32 must give the open-failed reply, 42
    // the OK one.
    int shell = 42;
  } cases[] = {
      {pre + R"("url":"http://www.qel.test/a?b=1"})", kBridgeReplyOk, "http://www.qel.test/a?b=1"},
      {pre + R"("url":"https://www.qel.test/"})", kBridgeReplyOk, "https://www.qel.test/"},
      {pre + R"("url":"https://www.qel.test/"})", kBridgeReplyOpenFailed, "https://www.qel.test/", 31},
      {pre + R"("url":"https://www.qel.test/"})", kBridgeReplyOpenFailed, "https://www.qel.test/", 32},
      {R"({"action":"ZX_APP_OPEN_BROWSER","mode":"app_no_resp","url":"http://www.qel.test/"})",
       kBridgeReplyUnsupported, ""},
      {pre + "}", kBridgeReplyOpenFailed, ""},
      {pre + R"("url":""})", kBridgeReplyOpenFailed, ""},
      {pre + R"("url":"file:///etc/passwd"})", kBridgeReplyOpenFailed, ""},
      {pre + R"("url":"/usr/bin/xterm"})", kBridgeReplyOpenFailed, ""},
      {pre + R"x("url":"javascript:alert(1)"})x", kBridgeReplyOpenFailed, ""},
      {pre + R"("url":"http://"})", kBridgeReplyOpenFailed, ""},
      {pre + R"("url":"http://a)", kBridgeReplyOpenFailed, ""},  // no closing quote
      // Spaces inside the members do not match the plain substring tests.
      {R"({"action": "ZX_APP_OPEN_BROWSER","mode":"h5_to_app","url":"http://www.qel.test/"})",
       kBridgeReplyUnsupported, ""},
      {"", kBridgeReplyUnsupported, ""},
      {std::string(1 << 20, 'x'), kBridgeReplyUnsupported, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> opened;
    std::string reply = BridgeReply(c.text, [&](const std::string& url) {
      opened.push_back(url);
      return c.shell;
    });
    EXPECT_EQ(reply, c.reply) << c.text.substr(0, 100);
    if (c.opened.empty()) {
      EXPECT_TRUE(opened.empty()) << c.text.substr(0, 100);
    } else {
      // Comparing the whole vector also proves a single call, even in the rows where the shell
      // reports failure.
      EXPECT_EQ(opened, std::vector<std::string>{c.opened});
    }
  }
}

TEST(BridgeProtocol, UrlTakenFromTheText) {
  EXPECT_EQ(BridgeUrl(R"(x"url":"http://a/b"y")"), "http://a/b");
  // The space after the colon breaks the match, so the result is empty.
  EXPECT_EQ(BridgeUrl(R"("url": "http://a/b")"), "");
  EXPECT_EQ(BridgeUrl(R"("url":"")"), "");
  // An unterminated value yields nothing, not the remaining text abc.
  EXPECT_EQ(BridgeUrl(R"("url":"abc)"), "");
}

TEST(BrowsableUrl, OnlyHttpHttpsAndBlank) {
  for (const char* ok : {"http://a/", "HTTPS://a/", "about:blank", "about:srcdoc"}) EXPECT_TRUE(IsBrowsableUrl(ok)) << ok;
  for (const char* no : {"file:///etc/passwd", "data:text/html,x", "javascript:1", "about:config", "ftp://a/", "",
                         "/usr/bin/id", "blob:http://a/1"})
    EXPECT_FALSE(IsBrowsableUrl(no)) << no;
}

}  // namespace
}  // namespace qel::ui
