// The vendor's support service, on two hosts.
//
// Scenario section "support" (the keys of SiteService.h; defaults: hosts
// "support.qel.test" on 127.0.0.13 and "support2.qel.test" on 127.0.0.14,
// HTTPS only on a free port), and:
//   "app_key":      the X-App-Key expected (default "qel-demo-app-key")
//   "app_secret":   the app_secret expected (default "qel-demo-app-secret")
//   "host_codes":   {"support.qel.test": 401}  every answer of the API on a
//                   request naming that host (Host header) is
//                   {"code":N,"msg":"..."} with status 200 (0: normal answers)
//   "bucket", "region", "upload_dir": what the credential answer names
//                   (defaults "qel-support", "qel-east-1", "qel/logs/")
//   "expires_in_s": lifetime of the storage credentials handed out
//                   (default 3600; 0 or less: already expired)
//   "answers":      {"<path>": "text"}  that route answers this body instead
//                   (status 200), for bad answers; "repeat": N the body N
//                   times over (huge answers; default 1)
//
// Routes (every answer JSON, status 200 unless the request is malformed):
//   POST /v3/user/client/token
//        headers X-Client-Type "1", Content-Type "application/json",
//        X-App-Key = app_key, X-Client-Sn (not empty), X-Prod-Id "41085",
//        X-Prod-Ver present; body exactly the object {"grant_type":
//        "client_credentials","app_secret":S} with S = app_secret.
//        {"code":0,"data":{"access_token":T,"expires_in":7200}}, else
//        {"code":401,"msg":reason}.
//   GET  /v1/support/oss/credential?op=w   Authorization "Bearer T"
//        {"code":0,"data":{"bucket","region","access_key_id",
//        "access_key_secret","security_token","upload_dir","expiration"}}
//        (storage credentials of SupportCredentials.h), else code 401/400.
//   POST /v1/support/tickets   Authorization "Bearer T", Content-Type
//        "application/json"; the ticket: an object with exactly the members
//        title, contents (texts), contact_type ("email" or "mobile"), the
//        member named by contact_type (text), product_id (integer),
//        product_version (text), ticket_form_id (10310875932697),
//        attachment (a non-empty list of objects with exactly path,
//        file_name, file_type, region, bucket (texts) and file_size
//        (integer) in the order path, file_name, file_size, file_type,
//        region, bucket; path = upload_dir + file_name, region and bucket
//        those handed out), in this order.
//        {"code":0,"data":{"ticket_id":N}}, else {"code":400,"msg":reason}.
//        The ticket is the request's recorded body.
// Anything else: 404.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>

#include "tools/vendor-sim/SiteService.h"
#include "tools/vendor-sim/SupportCredentials.h"
#include "tools/vendor-sim/SupportServices.h"

namespace vsim {
namespace {

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Holds one parsed "support" section. ReadExtra fills a new object and publishes it through a
// pointer to const, so a request that has taken the pointer sees one consistent set of values to
// its end.
struct SupportConfig {
  std::string app_key = "qel-demo-app-key";
  std::string app_secret = "qel-demo-app-secret";
  // Looked up with the result of HostName, so a key matches only when it is written in lower case
  // and without a port.
  std::map<std::string, int64_t> host_codes;
  std::string bucket = "qel-support";
  std::string region = "qel-east-1";
  std::string upload_dir = "qel/logs/";
  int64_t expires_in_s = 3600;
  std::map<std::string, std::string> answers;
  int64_t repeat = 1;
};

// Reduces the Host header to the form of the host_codes keys: "Support.QEL.test:8443" becomes
// "support.qel.test". A request without the header gives an empty name.
std::string HostName(const HttpRequest& req) {
  const std::string* host = req.Header("Host");
  if (!host) return std::string();
  std::string name = *host;
  if (size_t colon = name.find(':'); colon != std::string::npos) name.resize(colon);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// Walks the member list and the names in step, so order, completeness and duplicates are all
// checked in one pass. With names {"a","b"}, the object {"b":1,"a":2} fails at once with: expected
// member "a" before "b". The object must be a non-null JSON object, because its child is read
// unchecked; callers test cJSON_IsObject first. Every failure writes *error, and callers rely on
// that.
bool HasMembers(const cJSON* object, const std::vector<std::string>& names, std::string* error, const char* what) {
  const cJSON* m = object->child;
  for (const std::string& name : names) {
    if (!m || name != m->string) {
      *error = std::string(what) + ": expected member \"" + name + "\"" +
               (m ? std::string(" before \"") + m->string + "\"" : std::string(" at the end"));
      return false;
    }
    m = m->next;
  }
  // All names matched, so a member still left over is an extra one.
  if (m) {
    *error = std::string(what) + ": unexpected member \"" + m->string + "\"";
    return false;
  }
  return true;
}

// Tests for a fraction by a round trip through int64_t: 3.5 becomes 3 and differs, while 3.0 comes
// back equal and passes. A null item, as from a failed lookup, counts as not a number.
bool IsInteger(const cJSON* item) {
  return cJSON_IsNumber(item) && item->valuedouble == static_cast<double>(static_cast<int64_t>(item->valuedouble));
}

// A missing member and one that is not a string both give an empty text. Where that difference
// matters, the caller has to check the type first, as CheckTicket does before it compares path,
// region and bucket.
std::string Text(const cJSON* object, const char* name) {
  const cJSON* m = cJSON_GetObjectItemCaseSensitive(object, name);
  return cJSON_IsString(m) ? m->valuestring : std::string();
}

// Returns at the first violation with the reason in *error. Ticket takes an empty error to mean
// that this function was not reached, so each new failure path must set a message. A null ticket,
// the result of unparsable JSON, is refused by the first test.
bool CheckTicket(const cJSON* t, const SupportConfig& c, std::string* error) {
  if (!cJSON_IsObject(t)) {
    *error = "the ticket is not a JSON object";
    return false;
  }
  // Read before the member check because its value names the fourth member: with "mobile" the list
  // must run title, contents, contact_type, mobile, product_id and so on.
  const std::string type = Text(t, "contact_type");
  if (type != "email" && type != "mobile") {
    *error = "contact_type must be \"email\" or \"mobile\"";
    return false;
  }
  if (!HasMembers(t, {"title", "contents", "contact_type", type, "product_id", "product_version", "ticket_form_id",
                      "attachment"},
                  error, "ticket")) {
    return false;
  }
  // The member check has passed, so these lookups find their members; only the value types are
  // still open. The c_str() pointer stays valid because the type string outlives the loop.
  for (const char* name : {"title", "contents", type.c_str(), "product_version"}) {
    if (!cJSON_IsString(cJSON_GetObjectItemCaseSensitive(t, name))) {
      *error = std::string("\"") + name + "\" must be a text";
      return false;
    }
  }
  if (!IsInteger(cJSON_GetObjectItemCaseSensitive(t, "product_id"))) {
    *error = "\"product_id\" must be an integer";
    return false;
  }
  const cJSON* form = cJSON_GetObjectItemCaseSensitive(t, "ticket_form_id");
  // Compared as a double because the number does not fit cJSON's int field. It lies far below
  // 2^53, so a double holds it exactly and the equality test is reliable.
  if (!cJSON_IsNumber(form) || form->valuedouble != 10310875932697.0) {
    *error = "\"ticket_form_id\" must be 10310875932697";
    return false;
  }
  const cJSON* list = cJSON_GetObjectItemCaseSensitive(t, "attachment");
  if (!cJSON_IsArray(list) || cJSON_GetArraySize(list) == 0) {
    *error = "\"attachment\" must be a non-empty list";
    return false;
  }
  for (const cJSON* a = list->child; a; a = a->next) {
    if (!cJSON_IsObject(a) ||
        !HasMembers(a, {"path", "file_name", "file_size", "file_type", "region", "bucket"}, error, "attachment")) {
      // The error is still empty only when the object test failed, since HasMembers writes its own
      // message. That message must not be overwritten.
      if (error->empty()) *error = "an attachment is not an object";
      return false;
    }
    for (const char* name : {"path", "file_name", "file_type", "region", "bucket"}) {
      if (!cJSON_IsString(cJSON_GetObjectItemCaseSensitive(a, name))) {
        *error = std::string("attachment \"") + name + "\" must be a text";
        return false;
      }
    }
    const cJSON* size = cJSON_GetObjectItemCaseSensitive(a, "file_size");
    if (!IsInteger(size) || size->valuedouble < 0) {
      *error = "attachment \"file_size\" must be a whole number";
      return false;
    }
    // The two parts are joined without adding a separator: "qel/logs/" and "a.zip" require
    // "qel/logs/a.zip". An upload_dir set without its final slash would require "qel/logsa.zip".
    if (Text(a, "path") != c.upload_dir + Text(a, "file_name")) {
      *error = "attachment \"path\" is not upload_dir + file_name";
      return false;
    }
    // Compared with the configuration taken for this request. If a new section changes the bucket
    // after the credential was handed out, a ticket naming the old bucket is refused.
    if (Text(a, "region") != c.region || Text(a, "bucket") != c.bucket) {
      *error = "attachment region or bucket is not the one handed out";
      return false;
    }
  }
  return true;
}

// Answer selects a route and its handler fills one JSON document, which Answer then sends. No
// session is kept between the three calls: an access token is judged from its text alone. What
// requests share is the current configuration and the ticket counter.
class SupportService : public SiteService {
 public:
  // The default configuration is installed here so that Answer has a non-null config_ even if
  // ReadExtra has not run.
  SupportService()
      : SiteService("support", {{"support.qel.test", "127.0.0.13"}, {"support2.qel.test", "127.0.0.14"}}, -1, 0),
        config_(std::make_shared<SupportConfig>()) {}

 protected:
  // These are the same nine keys that ReadExtra reads; a key added to one belongs in the other
  // too.
  std::set<std::string> ExtraKeys() const override {
    return {"app_key", "app_secret", "host_codes", "bucket", "region", "upload_dir", "expires_in_s", "answers",
            "repeat"};
  }

  // Starts from the defaults and not from the current values, so nothing set by an earlier section
  // carries over. The new object is published only after every check has passed; on failure the
  // configuration in use stays as it was.
  bool ReadExtra(const cJSON* section, std::string* error) override {
    auto c = std::make_shared<SupportConfig>();
    // The lower bound of 1 for "repeat" keeps the size computed in Answer from being zero or
    // negative times the text; the upper bound is 16777216.
    if (!ReadString(section, "app_key", &c->app_key, error) ||
        !ReadString(section, "app_secret", &c->app_secret, error) ||
        !ReadString(section, "bucket", &c->bucket, error) || !ReadString(section, "region", &c->region, error) ||
        !ReadString(section, "upload_dir", &c->upload_dir, error) ||
        !ReadInt(section, "expires_in_s", -1000000000, 1000000000, &c->expires_in_s, error) ||
        !ReadInt(section, "repeat", 1, 1 << 24, &c->repeat, error)) {
      return false;
    }
    if (const cJSON* codes = cJSON_GetObjectItemCaseSensitive(section, "host_codes")) {
      if (!cJSON_IsObject(codes)) {
        *error = "\"host_codes\" must be an object";
        return false;
      }
      for (const cJSON* m = codes->child; m; m = m->next) {
        int64_t v = 0;
        if (!ReadInt(codes, m->string, -1000000, 1000000, &v, error)) return false;
        c->host_codes[m->string] = v;
      }
    }
    if (const cJSON* answers = cJSON_GetObjectItemCaseSensitive(section, "answers")) {
      if (!cJSON_IsObject(answers)) {
        *error = "\"answers\" must be an object";
        return false;
      }
      for (const cJSON* m = answers->child; m; m = m->next) {
        if (!cJSON_IsString(m)) {
          *error = "\"answers\" values must be texts";
          return false;
        }
        // A path listed twice keeps its last text.
        c->answers[m->string] = m->valuestring;
      }
    }
    // The lock covers just the pointer swap, so requests do not wait while a section is being
    // parsed.
    std::lock_guard<std::mutex> lock(mutex_);
    config_ = std::move(c);
    return true;
  }

  // The order of the tests decides which setting wins: unknown path, wrong method, prepared
  // answer, host code, then the real handler. A prepared answer therefore also hides a host code.
  // Refusals by the API travel in the "code" member of the body and do not affect the HTTP status
  // chosen here.
  void Answer(Exchange& ex, const Behaviour& b) override {
    std::shared_ptr<const SupportConfig> c;
    {
      // Copying the shared pointer keeps this configuration alive for the whole request, even if
      // ReadExtra installs another one meanwhile.
      std::lock_guard<std::mutex> lock(mutex_);
      c = config_;
    }
    struct Route {
      const char* method;
      void (SupportService::*handler)(Exchange&, const SupportConfig&, cJSON*);
    };
    static const std::map<std::string, Route> kRoutes = {
        {"/v3/user/client/token", {"POST", &SupportService::Token}},
        {"/v1/support/oss/credential", {"GET", &SupportService::Credential}},
        {"/v1/support/tickets", {"POST", &SupportService::Ticket}},
    };
    const HttpRequest& req = ex.request;
    auto it = kRoutes.find(req.path);
    if (it == kRoutes.end()) {
      ex.Respond(404, "text/plain", "no such endpoint\n");
      return;
    }
    if (req.method != it->second.method) {
      ex.Respond(405, "text/plain", "method not allowed\n", {{"Allow", it->second.method}});
      return;
    }
    // Sent without looking at token or body. A text "ab" with repeat 3 gives "ababab".
    if (auto a = c->answers.find(req.path); a != c->answers.end()) {
      std::string body;
      // Reserving the full size avoids regrowing the string during the loop; 64 bytes at the
      // highest repeat already make 1 GiB.
      body.reserve(a->second.size() * static_cast<size_t>(c->repeat));
      for (int64_t i = 0; i < c->repeat; ++i) body += a->second;
      ex.Respond(StatusFor(b, 200), "application/json", body);
      return;
    }
    // This pointer owns the document; handlers only add members to it and must not delete it.
    JsonPtr doc(cJSON_CreateObject(), cJSON_Delete);
    // An entry of 0 behaves like no entry. With 401 the body is {"code":401,"msg":"this host is
    // switched off"}, whatever token the request carries.
    if (auto hc = c->host_codes.find(HostName(req)); hc != c->host_codes.end() && hc->second != 0) {
      cJSON_AddNumberToObject(doc.get(), "code", static_cast<double>(hc->second));
      cJSON_AddStringToObject(doc.get(), "msg", "this host is switched off");
    } else {
      (this->*it->second.handler)(ex, *c, doc.get());
    }
    ex.RespondJson(StatusFor(b, 200), doc.get());
  }

 private:
  // Must run before anything else is added to the document, or it would hold two "code" members.
  // The handlers therefore finish all their checks before they write code 0.
  static void Refuse(cJSON* doc, int code, const std::string& why) {
    cJSON_AddNumberToObject(doc, "code", code);
    cJSON_AddStringToObject(doc, "msg", why.c_str());
  }

  // The comparison at position 0 is a prefix test and is case-sensitive. The 7 skips "Bearer "
  // including its space, leaving the bare token.
  static bool Bearer(const HttpRequest& req) {
    const std::string* auth = req.Header("Authorization");
    return auth && auth->rfind("Bearer ", 0) == 0 && IsAccessToken(std::string_view(*auth).substr(7));
  }

  // Answers with the first check that fails, headers before body, so the message names one cause
  // at a time. Each refusal here has code 401, also for a malformed body.
  void Token(Exchange& ex, const SupportConfig& c, cJSON* doc) {
    const HttpRequest& req = ex.request;
    const std::pair<const char*, std::string> fixed[] = {
        {"X-Client-Type", "1"}, {"Content-Type", "application/json"}, {"X-App-Key", c.app_key}, {"X-Prod-Id", "41085"}};
    for (const auto& [name, value] : fixed) {
      // The whole value has to match: "application/json; charset=utf-8" is refused.
      const std::string* got = req.Header(name);
      if (!got || *got != value) return Refuse(doc, 401, std::string(name) + " is missing or wrong");
    }
    const std::string* sn = req.Header("X-Client-Sn");
    if (!sn || sn->empty()) return Refuse(doc, 401, "X-Client-Sn is missing");
    // Only the presence of the header counts; an empty value passes.
    if (!req.Header("X-Prod-Ver")) return Refuse(doc, 401, "X-Prod-Ver is missing");
    JsonPtr body(cJSON_ParseWithLength(req.body.data(), req.body.size()), cJSON_Delete);
    std::string error;
    if (!cJSON_IsObject(body.get()) || !HasMembers(body.get(), {"grant_type", "app_secret"}, &error, "body")) {
      // An empty error means that HasMembers was not called, because parsing failed or the body is
      // some other JSON value.
      return Refuse(doc, 401, error.empty() ? "the body is not a JSON object" : error);
    }
    if (Text(body.get(), "grant_type") != "client_credentials" || Text(body.get(), "app_secret") != c.app_secret) {
      return Refuse(doc, 401, "grant_type or app_secret is wrong");
    }
    cJSON_AddNumberToObject(doc, "code", 0);
    cJSON* data = cJSON_AddObjectToObject(doc, "data");
    cJSON_AddStringToObject(data, "access_token", NewAccessToken().c_str());
    // A fixed number, independent of expires_in_s, which applies to the storage credentials alone.
    cJSON_AddNumberToObject(data, "expires_in", 7200);
  }

  // Checks the token before the query, so a request that is wrong in both gets 401 and not 400.
  void Credential(Exchange& ex, const SupportConfig& c, cJSON* doc) {
    if (!Bearer(ex.request)) return Refuse(doc, 401, "the access token is missing or not valid");
    if (QueryParam(ex.request.query, "op") != "w") return Refuse(doc, 400, "op must be \"w\"");
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    // An absolute time in seconds: 1700000000 with the default 3600 gives 1700003600, and a
    // setting of -60 gives a time already past. The same value goes into the key id and into
    // "expiration", so the two agree.
    const int64_t expires = now + c.expires_in_s;
    const StorageCredential cred = NewStorageCredential(expires);
    cJSON_AddNumberToObject(doc, "code", 0);
    cJSON* data = cJSON_AddObjectToObject(doc, "data");
    cJSON_AddStringToObject(data, "bucket", c.bucket.c_str());
    cJSON_AddStringToObject(data, "region", c.region.c_str());
    cJSON_AddStringToObject(data, "access_key_id", cred.access_key_id.c_str());
    cJSON_AddStringToObject(data, "access_key_secret", cred.access_key_secret.c_str());
    cJSON_AddStringToObject(data, "security_token", cred.security_token.c_str());
    cJSON_AddStringToObject(data, "upload_dir", c.upload_dir.c_str());
    cJSON_AddNumberToObject(data, "expiration", static_cast<double>(expires));
  }

  // Only a bad token yields 401; faults of the ticket itself yield 400.
  void Ticket(Exchange& ex, const SupportConfig& c, cJSON* doc) {
    const HttpRequest& req = ex.request;
    if (!Bearer(req)) return Refuse(doc, 401, "the access token is missing or not valid");
    const std::string* type = req.Header("Content-Type");
    if (!type || *type != "application/json") return Refuse(doc, 400, "Content-Type must be application/json");
    JsonPtr ticket(cJSON_ParseWithLength(req.body.data(), req.body.size()), cJSON_Delete);
    std::string error;
    // The UTF-8 test comes first and writes no message, so an empty error below identifies it.
    if (!IsUtf8(req.body) || !CheckTicket(ticket.get(), c, &error)) {
      return Refuse(doc, 400, error.empty() ? "the ticket is not UTF-8" : error);
    }
    cJSON_AddNumberToObject(doc, "code", 0);
    cJSON* data = cJSON_AddObjectToObject(doc, "data");
    // Counts accepted tickets only, starting at 1. The atomic increment gives concurrent requests
    // different numbers, and a new section does not restart the count.
    cJSON_AddNumberToObject(data, "ticket_id", static_cast<double>(++tickets_));
  }

  // Guards the pointer, not the object behind it, which is no longer changed once published.
  std::mutex mutex_;
  std::shared_ptr<const SupportConfig> config_;  // guarded by mutex_
  std::atomic<int64_t> tickets_{0};
};

}  // namespace

std::unique_ptr<Service> MakeSupportService() { return std::make_unique<SupportService>(); }

}  // namespace vsim
