// The object storage that the error report uploads to (virtual-hosted
// style: the bucket is the first label of the host name).
//
// Scenario section "storage" (the keys of SiteService.h; defaults: host
// "qel-support.qel-east-1.oss.qel.test" on 127.0.0.15, HTTPS only on a
// free port; the test certificate names *.qel-east-1.oss.qel.test), and:
//   "faults": [{"key": "<pattern>", "fault": F}, ...]
//        objects whose key matches the pattern ("*" matches any text) are
//        judged as if: F = "corrupt_body": a byte of the body changed on
//        the way (the Content-MD5 check fails); "rotated_secret": the
//        access key's secret was replaced meanwhile (the signature check
//        fails); "clock_ahead": the storage's clock ran past the token's
//        expiry (the token check fails)
//
// Routes:
//   PUT /KEY   stores the body as bucket/KEY when every check holds, in
//        this order: Content-Length present (no chunked body); Date an HTTP
//        date within 15 minutes of now; Content-Type present; Content-MD5
//        present; Authorization "OSS ID:SIGNATURE" with an access key id
//        that the support service handed out (SupportCredentials.h);
//        x-oss-security-token the token of that id, not expired; SIGNATURE
//        = Base64(HMAC-SHA1(secret of ID, StringToSign)) with StringToSign
//        = "PUT\n" MD5 "\n" TYPE "\n" DATE "\n" + the x-oss- headers as
//        "name:value\n" (lower-case names, sorted) + "/BUCKET/KEY";
//        Content-MD5 = Base64(MD5(body)). 200 with an ETag when stored,
//        otherwise the provider's XML error document
//        <Error><Code>C</Code><Message>M</Message>...</Error>:
//        411 MissingContentLength, 403 AccessDenied (Date, Authorization),
//        403 RequestTimeTooSkewed, 400 InvalidArgument (missing headers),
//        403 InvalidAccessKeyId, 403 InvalidSecurityToken,
//        403 SecurityTokenExpired, 403 SignatureDoesNotMatch,
//        400 InvalidDigest, 400 BadDigest.
//   GET /KEY   (for tests, without signature) the stored object, 404
//        NoSuchKey when there is none.
// Stored objects are kept in memory, at most 64 MiB in all (more: 507).
#include <fnmatch.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>

#include "tools/vendor-sim/SiteService.h"
#include "tools/vendor-sim/SupportCredentials.h"
#include "tools/vendor-sim/SupportServices.h"

namespace vsim {
namespace {

constexpr size_t kMaxStoredBytes = 64u << 20;
constexpr int64_t kMaxSkewSeconds = 15 * 60;

struct Fault {
  std::string key;
  std::string fault;
};

struct StorageConfig {
  std::vector<Fault> faults;
};

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool ParseHttpDate(const std::string& text, int64_t* out) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end) return false;
  *out = static_cast<int64_t>(timegm(&tm));
  return true;
}

std::string XmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

class StorageService : public SiteService {
 public:
  StorageService()
      : SiteService("storage", {{"qel-support.qel-east-1.oss.qel.test", "127.0.0.15"}}, -1, 0),
        config_(std::make_shared<StorageConfig>()) {}

 protected:
  std::set<std::string> ExtraKeys() const override { return {"faults"}; }

  bool ReadExtra(const cJSON* section, std::string* error) override {
    auto c = std::make_shared<StorageConfig>();
    if (const cJSON* list = cJSON_GetObjectItemCaseSensitive(section, "faults")) {
      if (!cJSON_IsArray(list)) {
        *error = "\"faults\" must be a list";
        return false;
      }
      for (const cJSON* f = list->child; f; f = f->next) {
        Fault fault;
        if (!cJSON_IsObject(f) || !ReadString(f, "key", &fault.key, error) ||
            !ReadString(f, "fault", &fault.fault, error)) {
          if (error->empty()) *error = "\"faults\" entries are objects";
          return false;
        }
        if (fault.fault != "corrupt_body" && fault.fault != "rotated_secret" && fault.fault != "clock_ahead") {
          *error = "faults: unknown fault \"" + fault.fault + "\"";
          return false;
        }
        c->faults.push_back(std::move(fault));
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    config_ = std::move(c);
    return true;
  }

  void Answer(Exchange& ex, const Behaviour& b) override {
    std::shared_ptr<const StorageConfig> c;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      c = config_;
    }
    const HttpRequest& req = ex.request;
    std::string host = req.Header("Host") ? *req.Header("Host") : "";
    if (size_t colon = host.find(':'); colon != std::string::npos) host.resize(colon);
    const std::string bucket = host.substr(0, host.find('.'));
    const std::string key = req.path.size() > 1 ? req.path.substr(1) : "";
    if (bucket.empty() || key.empty()) return Error(ex, 400, "InvalidObjectName", "no bucket or no key", host);
    const std::string name = bucket + "/" + key;

    if (req.method == "GET") {
      std::lock_guard<std::mutex> lock(objects_mutex_);
      auto it = objects_.find(name);
      if (it == objects_.end()) return Error(ex, 404, "NoSuchKey", "The specified key does not exist.", host);
      ex.Respond(StatusFor(b, 200), "application/octet-stream", it->second);
      return;
    }
    if (req.method != "PUT") {
      ex.Respond(405, "text/plain", "method not allowed\n", {{"Allow", "PUT, GET"}});
      return;
    }
    std::string fault;
    for (const Fault& f : c->faults) {
      if (fnmatch(f.key.c_str(), key.c_str(), FNM_NOESCAPE) == 0) fault = f.fault;
    }
    const int64_t now = Now() + (fault == "clock_ahead" ? 100000000 : 0);

    if (!req.Header("Content-Length")) {
      return Error(ex, 411, "MissingContentLength", "You must provide the Content-Length HTTP header.", host);
    }
    const std::string* date = req.Header("Date");
    int64_t when = 0;
    if (!date || !ParseHttpDate(*date, &when)) return Error(ex, 403, "AccessDenied", "Invalid date.", host);
    if (when > Now() + kMaxSkewSeconds || when < Now() - kMaxSkewSeconds) {
      return Error(ex, 403, "RequestTimeTooSkewed", "The difference between the request time and the current time is too large.", host);
    }
    const std::string* type = req.Header("Content-Type");
    const std::string* md5 = req.Header("Content-MD5");
    if (!type || !md5) return Error(ex, 400, "InvalidArgument", "Content-Type and Content-MD5 are required.", host);
    const std::string* auth = req.Header("Authorization");
    if (!auth || auth->rfind("OSS ", 0) != 0 || auth->find(':') == std::string::npos) {
      return Error(ex, 403, "AccessDenied", "The Authorization header is invalid.", host);
    }
    const std::string id = auth->substr(4, auth->find(':') - 4);
    const std::string signature = auth->substr(auth->find(':') + 1);
    std::string secret;
    int64_t expires = 0;
    if (!SecretOf(id, &secret, &expires)) {
      return Error(ex, 403, "InvalidAccessKeyId", "The access key id does not exist.", host);
    }
    const std::string* token = req.Header("x-oss-security-token");
    if (!token || !IsSecurityTokenOf(*token, id)) {
      return Error(ex, 403, "InvalidSecurityToken", "The security token is not valid.", host);
    }
    if (expires <= now) return Error(ex, 403, "SecurityTokenExpired", "The security token has expired.", host);
    if (fault == "rotated_secret") secret += "-rotated";

    std::vector<std::pair<std::string, std::string>> oss;
    for (const auto& [n, v] : req.headers) {
      std::string lower = n;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lower.rfind("x-oss-", 0) == 0) oss.emplace_back(lower, v);
    }
    std::sort(oss.begin(), oss.end());
    std::string to_sign = req.method + "\n" + *md5 + "\n" + *type + "\n" + *date + "\n";
    for (const auto& [n, v] : oss) to_sign += n + ":" + v + "\n";
    to_sign += "/" + bucket + "/" + key;
    if (HmacSha1Base64(secret, to_sign) != signature) {
      return Error(ex, 403, "SignatureDoesNotMatch", "The request signature we calculated does not match the signature you provided.", host);
    }
    std::string body = req.body;
    if (fault == "corrupt_body") {
      if (body.empty()) body.push_back('x'); else body[0] = static_cast<char>(body[0] ^ 0x20);
    }
    if (md5->size() != 24) return Error(ex, 400, "InvalidDigest", "The Content-MD5 you specified is not valid.", host);
    const std::string actual = Md5Base64(body);
    if (actual != *md5) {
      return Error(ex, 400, "BadDigest", "The Content-MD5 you specified did not match what was received.", host);
    }
    {
      std::lock_guard<std::mutex> lock(objects_mutex_);
      size_t total = stored_bytes_ + body.size();
      if (auto it = objects_.find(name); it != objects_.end()) total -= it->second.size();
      if (total > kMaxStoredBytes) return Error(ex, 507, "InsufficientStorage", "The storage is full.", host);
      stored_bytes_ = total;
      objects_[name] = std::move(body);
    }
    ex.Respond(StatusFor(b, 200), "", "", {{"ETag", "\"" + actual + "\""}});
  }

 private:
  void Error(Exchange& ex, int status, const std::string& code, const std::string& message, const std::string& host) {
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error>\n  <Code>" + XmlEscape(code) +
                            "</Code>\n  <Message>" + XmlEscape(message) + "</Message>\n  <RequestId>" +
                            std::to_string(++requests_) + "</RequestId>\n  <HostId>" + XmlEscape(host) +
                            "</HostId>\n</Error>\n";
    ex.Respond(status, "application/xml", xml);
  }

  std::mutex mutex_;
  std::shared_ptr<const StorageConfig> config_;  // guarded by mutex_
  std::mutex objects_mutex_;
  std::map<std::string, std::string> objects_;   // guarded by objects_mutex_
  size_t stored_bytes_ = 0;                      // guarded by objects_mutex_
  std::atomic<uint64_t> requests_{0};
};

}  // namespace

std::unique_ptr<Service> MakeStorageService() { return std::make_unique<StorageService>(); }

}  // namespace vsim
