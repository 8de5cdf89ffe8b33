/*
 * Runs a support session from token to ticket. SendLogFiles drives it: GetAccessToken fills
 * accessToken_, the subclass's PrepareStorage uses it to get storage credentials, then UploadFile
 * runs for each existing file and SubmitReport gets the local paths that were stored. API calls
 * pass through ServiceRequest, which judges an answer by AnswerCode alone.
 */
#include "report/CBaseReporter.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <ctime>
#include <memory>

#include "app/log/CSimpleLog.h"
#include "net/CurlRequest.h"
#include "platform/ObjectStorage.h"
#include "platform/Settings.h"
#include "sysenv/ClientIdentity.h"
#include "sysenv/FileUtil.h"

namespace {

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

JsonPtr Parse(const std::string& text) {
  return JsonPtr(cJSON_ParseWithLength(text.data(), text.size()), cJSON_Delete);
}

// cJSON allocates the text, so it is copied and then freed here; a failed print gives an empty
// string.
std::string PrintCompact(const cJSON* doc) {
  char* text = cJSON_PrintUnformatted(doc);
  std::string out = text ? text : "";
  cJSON_free(text);
  return out;
}

}  // namespace

// The time is taken once, so every object name made in this session carries the same stamp.
CBaseReporter::CBaseReporter()
    : serviceProductId_("41085"),
      clientSign_(GetClientSign(kDefaultBrand)),
      sessionTime_(std::to_string(static_cast<long long>(time(nullptr)))) {}

CBaseReporter::~CBaseReporter() = default;

int CBaseReporter::AnswerCode(const std::string& answer) {
  JsonPtr doc = Parse(answer);
  const cJSON* code = cJSON_IsObject(doc.get()) ? cJSON_GetObjectItemCaseSensitive(doc.get(), "code") : nullptr;
  if (!cJSON_IsNumber(code)) return -1;
  const double v = code->valuedouble;
  // The range is checked before the cast, since converting an out-of-range double to int is
  // undefined. 1.5 and 3000000000 both give -1.
  if (v != std::floor(v) || v < -2147483648.0 || v > 2147483647.0) return -1;
  return static_cast<int>(v);
}

std::string CBaseReporter::JoinUrl(const std::string& base, const std::string& path) {
  if (!base.empty() && base.back() == '/' && !path.empty() && path.front() == '/') return base + path.substr(1);
  return base + path;
}

std::string CBaseReporter::QelLogPath() { return GetTempFolder() + "Tessaravine/QEL/zxQEL.log"; }

std::string CBaseReporter::ServiceRequest(const std::string& path, bool isPost,
                                          const std::vector<std::string>& headerLines, const std::string& body) {
  const qel::Deployment& d = qel::Settings::Get().deployment;
  const int method = isPost ? kCurlPost : kCurlGet;
  int error = 0;
  std::string answer = CurlRequest(method, JoinUrl(d.supportHost, path), headerLines, true, false, body, &error);
  // The answer's text decides, not error: an empty answer parses to nothing, counts as -1 and also
  // leads to the fallback host.
  if (AnswerCode(answer) != 0) {
    QLOG_WARN("switch host domain.");
    answer = CurlRequest(method, JoinUrl(d.supportFallbackHost, path), headerLines, true, false, body, &error);
  }
  return answer;
}

std::string CBaseReporter::GetAccessToken() {
  const qel::Deployment& d = qel::Settings::Get().deployment;
  const std::vector<std::string> headers = {
      "X-Client-Type: 1",
      "Content-Type: application/json",
      "X-App-Key: " + d.supportAppKey,
      "X-Client-Sn: " + clientSign_,
      "X-Prod-Id: " + serviceProductId_,
      "X-Prod-Ver: " + GetModuleVersionText(),
  };
  JsonPtr body(cJSON_CreateObject(), cJSON_Delete);
  cJSON_AddStringToObject(body.get(), "grant_type", "client_credentials");
  cJSON_AddStringToObject(body.get(), "app_secret", d.supportAppSecret.c_str());
  const std::string answer = ServiceRequest("/v3/user/client/token", true, headers, PrintCompact(body.get()));

  JsonPtr doc = Parse(answer);
  // cJSON's getters accept null, so an answer that did not parse falls through to the empty
  // string.
  const cJSON* data = cJSON_GetObjectItemCaseSensitive(doc.get(), "data");
  const cJSON* token = cJSON_IsObject(data) ? cJSON_GetObjectItemCaseSensitive(data, "access_token") : nullptr;
  return cJSON_IsString(token) ? token->valuestring : std::string();
}

// Sign "ab", time "1700000000" and "my log.txt" give "ab_1700000000_my_log.txt".
std::string CBaseReporter::MakeObjectName(const std::string& fileName) const {
  std::string name = clientSign_ + "_" + sessionTime_ + "_" + fileName;
  for (char& c : name) {
    if (c == ' ') c = '_';
  }
  return name;
}

bool CBaseReporter::SendLogFiles(const std::string& extraFile) {
  qel::ObjectStorage::GlobalInit();
  // Must precede PrepareStorage, which reads accessToken_ for its request.
  accessToken_ = GetAccessToken();
  initialised_ = PrepareStorage();
  if (!initialised_ || accessToken_.empty()) {
    QLOG_ERROR("send file failed! not init.");
    return false;
  }
  std::vector<std::string> uploaded;
  const std::string log = QelLogPath();
  // A failed upload only leaves its file off the list; the report goes on with the rest.
  if (FileExists(log) && UploadFile(log, MakeObjectName("zxQEL.log"))) uploaded.push_back(log);
  if (!extraFile.empty() && FileExists(extraFile) &&
      UploadFile(extraFile, MakeObjectName(GetFileNameOfPath(extraFile, true)))) {
    uploaded.push_back(extraFile);
  }
  return SubmitReport(uploaded, "log");
}
