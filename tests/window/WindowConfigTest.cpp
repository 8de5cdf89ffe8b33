// The window's configuration thread against the simulated vendor services:
// the runtime description fills the start page (install folder, language
// list, licence page), and the analytics events of the start and of a click
// reach the analytics service with their properties.
#include <cjson/cJSON.h>

#include <algorithm>

#include "tests/support/VendorSim.h"
#include "tests/window/WindowFixture.h"
#include "ui/toolkit/CComboUI.h"
#include "ui/toolkit/CEditUI.h"
#include "ui/window/RecordingBrowserUI.h"

namespace qel::test {
namespace {

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

std::string Member(const cJSON* object, const char* name) {
  const cJSON* m = cJSON_GetObjectItemCaseSensitive(object, name);
  return cJSON_IsString(m) ? m->valuestring : "";
}

TEST_F(WindowTest, ConfigurationThreadFillsTheStartPageFromTheRuntimeDescription) {
  const std::string custom = box.Path("home/Custom Apps/");
  const std::string scenario =
      R"({"platform": {"runtime": "<zxrp><downloader><runtime><name>Vistela</name><version>5.2.0.1</version>)"
      R"(<download_url>https://cdn.qel.test/v.exe</download_url><md5>A1</md5>)"
      R"(<languages>Deutsch,Svenska</languages><oiap_url>https://legal.qel.test/eula</oiap_url>)"
      R"(<custom_install_path>)" + custom + R"(</custom_install_path></runtime></downloader></zxrp>"},
      "analytics": {}})";
  VendorSim sim(scenario);
  ASSERT_TRUE(sim.ok()) << sim.error();
  setenv("QEL_HOSTS", sim.HostsFile().c_str(), 1);
  Deployment& d = Settings::Mutable().deployment;
  d.caBundle = sim.CaFile();
  d.analyticsUrls = {"https://sa.qel.test:" + std::to_string(sim.TlsPort("analytics")) + "/sa?project=qel"};
  Build("http://platform.qel.test:" + std::to_string(sim.Port("platform")) + "/");
  // The start page is there before the runtime description is.
  window->InitWindow();
  EXPECT_EQ(window->CurrentPage(), kPageStart);
  ASSERT_TRUE(loop.RunUntil([&] { return window->ConfigThreadStarted() && window->WaitConfigThread(0); }, 30000));
  loop.RunFor(20);

  EXPECT_EQ(pm.Find<ui::CEditUI>("Edit_InstallFolder")->GetText(), custom);
  EXPECT_EQ(QelMgr::Get().runConfig.InstallPath, custom);
  auto* list = pm.Find<ui::CComboUI>("CB_selectlang");
  ASSERT_EQ(list->GetCount(), 2);
  EXPECT_EQ(list->GetItemText(0), "Deutsch");
  EXPECT_EQ(list->GetItemText(1), "Svenska");
  const auto history = pm.Find<RecordingBrowserUI>("LicenseIE")->History();
  EXPECT_NE(std::find(history.begin(), history.end(), "https://legal.qel.test/eula"), history.end());

  Click("Btn_Modify");
  Click("Btn_License");
  EXPECT_EQ(pm.Find<RecordingBrowserUI>("LicenseIE")->CurrentUrl(), "https://legal.qel.test/eula#license");
  Click("Btn_Install");
  EXPECT_EQ(window->CurrentPage(), kPageProgress);

  // Events: the start, the pop-up and the clicks with their buttons.
  std::vector<std::string> sent;
  for (int i = 0; i < 100 && sent.size() < 6; ++i) {
    sent.clear();
    for (const auto& r : sim.Requests(0, "analytics.batch")) {
      JsonPtr batch(cJSON_ParseWithLength(r.body.data(), r.body.size()), cJSON_Delete);
      for (const cJSON* e = batch ? batch->child : nullptr; e; e = e->next) {
        const cJSON* props = cJSON_GetObjectItemCaseSensitive(e, "properties");
        const std::string button = Member(props, "button");
        // The download the install button started reports on its own.
        if (Member(e, "event").rfind("downloader_download", 0) == 0 || Member(e, "event") == "downloader_dns") continue;
        sent.push_back(Member(e, "event") + (button.empty() ? "" : ":" + button));
      }
    }
    if (sent.size() < 6) loop.RunFor(50);
  }
  const std::vector<std::string> want = {"downloader_startup", "downloader_pop", "downloader_config",
                                         "downloader_click:settings",
                                         "downloader_click:eula", "downloader_click:install"};
  EXPECT_EQ(sent, want);
  unsetenv("QEL_HOSTS");
}

}  // namespace
}  // namespace qel::test
