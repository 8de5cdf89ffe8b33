// QelMgr: the landing pages after an installation and the pages of the
// failed page (package download, help).
#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include "app/Browser.h"
#include "app/QelMgr.h"
#include "app/log/CSimpleLog.h"
#include "platform/Settings.h"
#include "sysenv/ClientIdentity.h"
#include "sysenv/TextUtil.h"
#include "telemetry/AnalyticsEvents.h"
#include "telemetry/TrackRecord.h"

namespace {

std::string WithParameters(const std::string& url, const std::string& parameters) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + parameters;
}

}  // namespace

std::string QelMgr::LandingParameters() const {
  // The package version of the main product (in a fork run, of the first
  // dependent), else the version of the runtime description.
  const int wanted = forkMode ? kTaskDependent : kTaskMain;
  auto it = std::find_if(tasks.begin(), tasks.end(), [&](const ProductTask& t) { return t.type == wanted; });
  std::string version = it != tasks.end() ? it->packageVersion : std::string();
  if (version.empty()) version = runtimeConfig.version;
  // Only the low 32 bits of the epoch seconds are sent.
  const auto now = static_cast<uint32_t>(static_cast<uint64_t>(std::time(nullptr)));
  return "client_sign=" + GetClientSign(productConfig.ProductBrand) + "&m_nProductID=" + productConfig.ProductID +
         "&installtime=" + std::to_string(now) + "&product_version=" + version;
}

// The result speaks for the thank-you page alone: jump pages may have opened although false is
// returned.
bool QelMgr::OpenLandingPages() {
  const std::string parameters = LandingParameters();
  // The server's list replaces the local one as a whole; the two are never merged.
  const std::string& jumpList = !runtimeConfig.Url_Jump.empty() ? runtimeConfig.Url_Jump : productConfig.Url_Jump;
  bool jumped = false;
  for (const std::string& jump : SplitByText(jumpList, ';')) {
    if (!IsHttpUrl(jump)) {
      QLOG_WARN("jump url=[%s] is invalid.", jump.c_str());
      // One bad entry costs only itself; the remaining jump pages still open.
      continue;
    }
    OpenUrlInBrowser(WithParameters(jump, parameters), false);
    jumped = true;
  }
  // Blanks around the thank-you URL would end up inside the URL once the
  // parameters are appended.
  const std::string thanks = TrimSpaces(installPageUrl);
  if (thanks.empty()) return false;
  if (!IsHttpUrl(thanks)) {
    QLOG_WARN("thanks url=[%s] is invalid.", installPageUrl.c_str());
    return false;
  }
  // The pause keeps the thank-you page apart from the jump pages and blocks the calling thread.
  // Without an opened jump page there is nothing to wait for.
  if (jumped) {
    std::this_thread::sleep_for(std::chrono::milliseconds(qel::Settings::Get().timings.landingPagePauseMs));
  }
  // Recorded before the browser call, so the event counts attempts, not pages that opened.
  AnalyticsEvents::Get().TrackSimple("downloader_web", "page", "thank_you_page");
  return OpenUrlInBrowser(WithParameters(thanks, parameters), true);
}

bool QelMgr::OpenPackagePage() {
  auto it = std::find_if(tasks.begin(), tasks.end(), [&](const ProductTask& t) { return t.id == startupProductId; });
  // True also means that no task has the startup product's id: nothing is opened or recorded then.
  if (it == tasks.end()) return true;
  TrackRecord::Get().SetValue("browserdown", "1");
  AnalyticsEvents::Get().TrackSimple("downloader_web", "page", "package_page");
  // The address is derived from the task's own download URL rather than from a separate setting.
  return OpenUrlInBrowser(ReplaceAll(it->url, "cbs_down", "retry"), false);
}

bool QelMgr::OpenInstallErrorPage() {
  const std::string url = GetInstallErrorUrl();
  if (url.empty()) return false;
  return OpenUrlInBrowser(url, false);
}

std::string QelMgr::GetInstallErrorUrl() const {
  return !runtimeConfig.install_error_url.empty() ? runtimeConfig.install_error_url : productConfig.InstallErrorUrl;
}
