// The embedded browser's pages go through the proxy of the environment like
// every other request of QEL: tinyproxy between the skinned window's banner
// view and the simulator's pages, under a private Xvfb.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/Resources.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TinyproxyProcess.h"
#include "tests/support/VendorSim.h"
#include "tests/toolkit/XvfbDisplay.h"
#include "ui/browser/CWebBrowserExUI.h"
#include "ui/toolkit/UiDisplay.h"
#include "ui/toolkit/WindowImplBase.h"

namespace qel::ui {
namespace {

struct Events : CWebBrowserEventHandler {
  std::vector<std::pair<std::string, bool>> complete;  // url, failed
  void DocumentComplete(CWebBrowserExUI* b, const std::string& url) override {
    complete.emplace_back(url, b->NavigationFailed());
  }
};

class BrowserWindow : public WindowImplBase {
 protected:
  std::string GetWindowClassName() const override { return "QEL"; }
  std::string GetSkinFile() override { return "skin.xml"; }
  std::string GetSkinFolder() override { return ""; }
  std::unique_ptr<CControlUI> CreateControl(std::string_view tag) override { return CreateWebBrowserControl(tag); }
  void InitWindow() override { AttachWebBrowsers(*this); }
};

TEST(BrowserProxyTest, PagesGoThroughTheProxy) {
  test::XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << "no Xvfb";
  qel::test::Sandbox box;
  qel::test::VendorSim sim(R"({"prodweb": {}})");
  ASSERT_TRUE(sim.ok()) << sim.error();
  qel::test::TinyproxyProcess proxy;
  std::string failure;
  ASSERT_TRUE(proxy.Start(box.Path("proxy"), {}, &failure)) << failure;
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  // The proxy by a name only QEL's resolver knows (QEL_HOSTS), in the
  // upper-case form: the pages take the route QEL's rules give, not the
  // desktop's.
  qel::test::Sandbox::WriteFile(box.Path("hosts"), "127.0.0.1 proxy.qel.test\n");
  setenv("QEL_HOSTS", box.Path("hosts").c_str(), 1);
  setenv("HTTP_PROXY", ("http://proxy.qel.test:" + std::to_string(proxy.Port())).c_str(), 1);
  // https through a second proxy that wants credentials, given in the URL.
  qel::test::TinyproxyProcess tunnel;
  ASSERT_TRUE(tunnel.Start(box.Path("tunnel"), {"alice", "pw-9", ""}, &failure)) << failure;
  setenv("https_proxy", tunnel.ProxyUrl("alice", "pw%2D9").c_str(), 1);
  ASSERT_TRUE(OpenUiDisplay());
  std::string zip;
  ASSERT_TRUE(qel::FindResource("ZIPRES", 133, &zip));
  WindowImplBase::SetResourceZip(zip);
  auto window = std::make_unique<BrowserWindow>();
  ASSERT_TRUE(window->Create(nullptr, "QEL browser proxy test"));
  auto* banner = window->PaintManager().Find<CWebBrowserExUI>("AdvertisingIE");
  ASSERT_NE(banner, nullptr);
  Events events;
  banner->SetEventHandler(&events);
  banner->SetVisible(true);
  window->ShowWindow(true);

  const std::string url = sim.Url("/web/banner.html", false, "127.0.0.1", "prodweb");
  banner->Navigate(url);
  ASSERT_TRUE(test::Pump([&] { return !events.complete.empty(); }, 30000));
  EXPECT_EQ(events.complete.back(), std::make_pair(url, false));

  // The proxy's log is the witness, and the page came to the server from
  // the proxy.
  const auto lines = proxy.Requests();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "GET " + url), lines.end()) << proxy.Log();
  bool served = false;
  for (const auto& r : sim.Requests(1, "prodweb")) {
    if (r.path != "/web/banner.html") continue;
    served = true;
    EXPECT_NE(r.Header("Via").find("tinyproxy"), std::string::npos);
  }
  EXPECT_TRUE(served);

  // An https page: the tunnel is opened with the credentials (the page
  // itself fails: the views do not trust the test CA).
  events.complete.clear();
  const std::string secure = "https://127.0.0.1:" + std::to_string(sim.TlsPort("prodweb")) + "/web/banner.html";
  banner->Navigate(secure);
  ASSERT_TRUE(test::Pump([&] { return !events.complete.empty(); }, 30000));
  const std::string log = tunnel.Log();
  EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(sim.TlsPort("prodweb"))), std::string::npos) << log;
  EXPECT_NE(log.find("Established connection to host \"127.0.0.1\""), std::string::npos) << log;
  window.reset();
  test::PumpFor(50);
}

}  // namespace
}  // namespace qel::ui
