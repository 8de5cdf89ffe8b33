/*
 * Answers a page's message by searching its text for fixed fragments, without parsing it as JSON,
 * and opens the URL it names through a function the caller supplies. OpenBridgeUrl is such a
 * function and goes to the shell.
 */
#include "ui/browser/BridgeProtocol.h"

#include "app/log/CSimpleLog.h"
#include "platform/Process.h"
#include "sysenv/TextUtil.h"

namespace qel::ui {

std::string BridgeUrl(std::string_view text) {
  constexpr std::string_view kKey = "\"url\":\"";
  size_t start = text.find(kKey);
  if (start == std::string_view::npos) return {};
  start += kKey.size();
  size_t end = text.find('"', start);
  if (end == std::string_view::npos) return {};
  return std::string(text.substr(start, end - start));
}

std::string BridgeReply(std::string_view text, const std::function<int(const std::string& url)>& open) {
  // Both fragments have to appear byte for byte, so a space after a colon already makes the
  // message unsupported.
  if (text.find("\"action\":\"ZX_APP_OPEN_BROWSER\"") == std::string_view::npos ||
      text.find("\"mode\":\"h5_to_app\"") == std::string_view::npos) {
    return std::string(kBridgeReplyUnsupported);
  }
  std::string url = BridgeUrl(text);
  if (!IsHttpUrl(url)) return std::string(kBridgeReplyOpenFailed);
  return std::string(open(url) > 32 ? kBridgeReplyOk : kBridgeReplyOpenFailed);
}

int OpenBridgeUrl(const std::string& url) {
  qel::ShellExecuteInfo info;
  info.verb = "open";
  info.file = AppendTimeParam(url);
  info.asActingUser = true;
  return qel::ShellExecute(info);
}

}  // namespace qel::ui
