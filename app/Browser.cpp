/*
 * Vets a web address, then hands it to qel::ShellExecute, either as the argument of the browser
 * found or, without one, as the file itself under the verb "Open". Both ways end in one result
 * code, which feeds the log, the optional tracking record and the returned bool.
 */
#include "app/Browser.h"

#include <ctime>

#include "app/log/CSimpleLog.h"
#include "platform/Process.h"
#include "sysenv/TextUtil.h"
#include "telemetry/TrackRecord.h"

namespace {

// The browsers looked for, in order of preference.
constexpr const char* kBrowsers[] = {"google-chrome", "chromium", "firefox", "opera"};

bool HasControlCharacter(std::string_view text) {
  for (char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would count as below 0x20
    // without this cast.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

}  // namespace

std::string FindPreferredBrowser() {
  for (const char* name : kBrowsers) {
    std::string path = qel::FindOnPath(name);
    if (!path.empty()) return path;
  }
  return "";
}

bool IsOpenableUrl(std::string_view url) { return IsHttpUrl(url) && !HasControlCharacter(url); }

bool OpenUrlInBrowser(const std::string& rawUrl, bool record) {
  if (!IsOpenableUrl(rawUrl)) {
    // A text with control characters is replaced by a fixed one, so they do not reach the log.
    QLOG_WARN("browser open url=[%s] refused: not an http(s) url.",
              HasControlCharacter(rawUrl) ? "(control characters)" : rawUrl.c_str());
    return false;
  }
  const std::string url = TrimSpaces(rawUrl);
  const std::string browser = FindPreferredBrowser();
  int result;
  if (!browser.empty()) {
    qel::ShellExecuteInfo info;
    info.file = browser;
    info.arguments = {url};
    info.asActingUser = true;
    result = qel::ShellExecute(info);
    QLOG_INFO("priority browser open url=[%s], ret=[%d].", url.c_str(), result);
  } else {
    qel::ShellExecuteInfo info;
    info.verb = "Open";
    info.file = url;
    info.asActingUser = true;
    result = qel::ShellExecute(info);
    QLOG_INFO("browser open url=[%s], ret=[%d].", url.c_str(), result);
  }
  if (record) {
    TrackRecord& track = TrackRecord::Get();
    track.SetValue("installpageopentime", static_cast<int64_t>(std::time(nullptr)));
    track.SetValue("installpageopencode", result);
  }
  // ShellExecute's convention: 32 and below are errors, so 33 gives true and 32 gives false.
  return result > 32;
}
