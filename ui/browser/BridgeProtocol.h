// The page bridge's message rules as pure functions: which texts ask for a
// browser to be opened, the URL taken out of them, and the reply texts the
// page gets back.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qel::ui {

inline constexpr std::string_view kBridgeReplyOk =
    "{\"status\":200,\"msg\":\"\",\"sesssion_id\":\"5073404\",\"action\":\"ZX_APP_OPEN_BROWSER\",\"result\":\"ok\"}";
inline constexpr std::string_view kBridgeReplyOpenFailed =
    "{\"status\":500,\"msg\":\"\",\"sesssion_id\":\"5073404\",\"action\":\"ZX_APP_OPEN_BROWSER\","
    "\"result\":\"open url err\"}";
inline constexpr std::string_view kBridgeReplyUnsupported =
    "{\"status\":404,\"msg\":\"\",\"sesssion_id\":\"5073404\",\"action\":\"ZX_APP_OPEN_BROWSER\","
    "\"result\":\"unsupported method\"}";
// What the banner page's ZXAppInvoke gets when it may show its content.
inline constexpr std::string_view kShowContentNotice =
    "{\"action\":\"ZX_APP_SHOW_CONTENT\",\"mode\":\"app_no_resp\",\"session_id\":\"5073404\",\"version\":\"1.0\","
    "\"params\":{}}";

// The characters after "url":" up to the next double quote; empty when
// either is missing.
std::string BridgeUrl(std::string_view text);

// The reply to one text from the page. `open` is called only for a URL that
// IsHttpUrl accepts and returns the shell's result (above 32 is success).
std::string BridgeReply(std::string_view text, const std::function<int(const std::string& url)>& open);

// The shell opening of a bridge URL: the time parameter appended, verb
// "open", as the acting user. The shell's result.
int OpenBridgeUrl(const std::string& url);

}  // namespace qel::ui
