/*
 * Boils an engine's log down to one cause for the user. Add drops lines by level, wording and lack
 * of a value, then stores the explained rest in telling_; NewAttempt moves that list to earlier_.
 * Text takes the current list, else the earlier one, else the last plain error.
 */
#include "tools/qel-download/FailureCause.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace qeldl {
namespace {

constexpr size_t kLinesShown = 1;

const char* ReasonPhrase(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return nullptr;
  }
}

// The number in "name=[N]" of a line; false when there is none.
bool NumberAfter(const std::string& line, const char* name, long* value) {
  // For "response code=[404]" and the name "response code=[", start is at "404]" and *value
  // becomes 404.
  const size_t at = line.find(name);
  if (at == std::string::npos) return false;
  const char* start = line.c_str() + at + std::strlen(name);
  char* end = nullptr;
  *value = std::strtol(start, &end, 10);
  // Refuses "code=[]" and "code=[12ab]"; *value has been overwritten even then.
  return end != start && *end == ']';
}

// "[ERROR] 12 - text" becomes "text"; later dashes stay.
std::string StripPrefix(const std::string& text) {
  if (text.empty() || text[0] != '[') return text;
  const size_t dash = text.find(" - ");
  return dash == std::string::npos ? text : text.substr(dash + 3);
}

}  // namespace

std::string FailureCause::Explain(const std::string& line) {
  std::string out = line;
  while (!out.empty() && (out.back() == '.' || out.back() == '!')) out.pop_back();
  long n = 0;
  // Tested first, because "code=[" also matches inside "response code=[".
  if (NumberAfter(line, "response code=[", &n)) {
    const char* reason = ReasonPhrase(n);
    out += " (HTTP " + std::to_string(n) + (reason ? std::string(" ") + reason : std::string()) + ")";
  } else if (line.find("curl") != std::string::npos && NumberAfter(line, "code=[", &n) && n > 0 && n < CURL_LAST) {
    out += std::string(" (") + curl_easy_strerror(static_cast<CURLcode>(n)) + ")";
  }
  if (NumberAfter(line, "err=[", &n) && n > 0) out += std::string(" (") + std::strerror(static_cast<int>(n)) + ")";
  return out;
}

void FailureCause::Add(int level, const std::string& text) {
  if (level > 2) return;
  const std::string line = StripPrefix(text);
  // Warnings count only when they report a failure with its value.
  const bool failure = line.find("fail") != std::string::npos;
  if (level == 2 && !failure) return;
  // Kept before the value test, so Text has a fallback when no line carried a value.
  if (level == 1) lastError_ = line;
  if (line.find("=[") == std::string::npos) return;
  const std::string explained = Explain(line);
  // A repeat keeps its first place: A, B, A leaves A, B, and Text shows B.
  if (std::find(telling_.begin(), telling_.end(), explained) == telling_.end()) telling_.push_back(explained);
}

void FailureCause::AddReason(const std::string& text) {
  if (std::find(telling_.begin(), telling_.end(), text) == telling_.end()) telling_.push_back(text);
}

void FailureCause::NewAttempt() {
  // An attempt that told nothing leaves the earlier cause standing.
  if (!telling_.empty()) earlier_ = telling_;
  telling_.clear();
}

std::string FailureCause::Text() const {
  const std::vector<std::string>& lines = telling_.empty() ? earlier_ : telling_;
  if (lines.empty()) return lastError_.empty() ? std::string() : Explain(lastError_);
  std::string text;
  // Newest lines only: of three, from is 2. The comparison keeps the unsigned subtraction from
  // wrapping.
  const size_t from = lines.size() > kLinesShown ? lines.size() - kLinesShown : 0;
  for (size_t i = from; i < lines.size(); ++i) text += (text.empty() ? "" : "; ") + lines[i];
  return text;
}

}  // namespace qeldl
