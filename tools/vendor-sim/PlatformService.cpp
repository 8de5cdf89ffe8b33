// The vendor's platform service.
//
// Scenario section "platform" (the keys of SiteService.h; defaults: host
// "platform.qel.test" on 127.0.0.1, HTTP and HTTPS on free ports), and:
//   "runtime":  "<zxrp>...</zxrp>"   the runtime description answered; every
//               "{<service>.<group>}" in it becomes that port, so package
//               URLs can point at the simulated CDN. Absent: 404.
//   "repeat":   N                    the answer N times over (huge answers)
//
// Routes (path, without the query):
//   GET  /rest/v2/downloader/runtime/?client_sign=S&product_id=P&qel=V&platform=X
//        the runtime description of a product: 200 with the "runtime" text
//        (any text: garbage and empty answers are scenarios too), 400 when
//        a parameter is missing, 404 without a "runtime". Slow or failing
//        answers come from the behaviours ("delay_ms", "stall_after",
//        "status", "fault").
//   POST /rest/v2/downloader/track?client_sign=S
//        the tracking upload: the body must be one flat JSON object whose
//        members are all texts, and S must not be empty. 200 {"code":0}
//        when it is, 400 {"code":1,"msg":"..."} otherwise. The document is
//        kept in the request log (the record's body).
// Anything else: 404. A new endpoint of this service adds one entry to
// kRoutes and its handler.
#include <map>
#include <memory>

#include "tools/vendor-sim/SiteService.h"

namespace vsim {
namespace {

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

struct PlatformConfig {
  bool has_runtime = false;
  std::string runtime;
  int64_t repeat = 1;
};

class PlatformService : public SiteService {
 public:
  PlatformService()
      : SiteService("platform", {{"platform.qel.test", "127.0.0.1"}}, 0, 0),
        config_(std::make_shared<PlatformConfig>()) {}

 protected:
  std::set<std::string> ExtraKeys() const override { return {"runtime", "repeat"}; }

  bool ReadExtra(const cJSON* section, std::string* error) override {
    auto c = std::make_shared<PlatformConfig>();
    if (!ReadInt(section, "repeat", 1, 1 << 20, &c->repeat, error)) return false;
    if (cJSON_GetObjectItemCaseSensitive(section, "runtime")) {
      if (!ReadString(section, "runtime", &c->runtime, error)) return false;
      c->has_runtime = true;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    config_ = std::move(c);
    return true;
  }

  void Answer(Exchange& ex, const Behaviour& b) override {
    struct Route {
      const char* method;
      void (PlatformService::*handler)(Exchange&, const Behaviour&);
    };
    static const std::map<std::string, Route> kRoutes = {
        {"/rest/v2/downloader/track", {"POST", &PlatformService::Track}},
        {"/rest/v2/downloader/runtime/", {"GET", &PlatformService::Runtime}},
    };
    auto it = kRoutes.find(ex.request.path);
    if (it == kRoutes.end()) {
      ex.Respond(404, "text/plain", "no such endpoint\n");
      return;
    }
    if (ex.request.method != it->second.method) {
      ex.Respond(405, "text/plain", "method not allowed\n", {{"Allow", it->second.method}});
      return;
    }
    (this->*it->second.handler)(ex, b);
  }

 private:
  static void Refuse(Exchange& ex, const std::string& why) {
    JsonPtr doc(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddNumberToObject(doc.get(), "code", 1);
    cJSON_AddStringToObject(doc.get(), "msg", why.c_str());
    ex.RespondJson(400, doc.get());
  }

  void Runtime(Exchange& ex, const Behaviour& b) {
    std::shared_ptr<const PlatformConfig> c;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      c = config_;
    }
    for (const char* name : {"client_sign", "product_id", "qel", "platform"}) {
      if (QueryParam(ex.request.query, name).empty()) return Refuse(ex, std::string(name) + " is missing");
    }
    if (!c->has_runtime) {
      ex.Respond(404, "text/plain", "no runtime description\n");
      return;
    }
    const std::string one = context().ports ? context().ports->Expand(c->runtime) : c->runtime;
    std::string body;
    body.reserve(one.size() * static_cast<size_t>(c->repeat));
    for (int64_t i = 0; i < c->repeat; ++i) body += one;
    ex.Respond(StatusFor(b, 200), "application/xml", body);
  }

  void Track(Exchange& ex, const Behaviour& b) {
    if (QueryParam(ex.request.query, "client_sign").empty()) return Refuse(ex, "client_sign is missing");
    JsonPtr doc(cJSON_ParseWithLength(ex.request.body.data(), ex.request.body.size()), cJSON_Delete);
    if (!cJSON_IsObject(doc.get())) return Refuse(ex, "the body is not a JSON object");
    for (const cJSON* m = doc->child; m; m = m->next) {
      if (!cJSON_IsString(m)) return Refuse(ex, std::string("member \"") + m->string + "\" is not a text");
    }
    ex.Respond(StatusFor(b, 200), "application/json", "{\"code\":0}");
  }

  std::mutex mutex_;
  std::shared_ptr<const PlatformConfig> config_;  // guarded by mutex_
};

}  // namespace

std::unique_ptr<Service> MakePlatformService() { return std::make_unique<PlatformService>(); }

}  // namespace vsim
