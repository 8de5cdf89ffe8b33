// The vendor's platform service.
//
// Scenario section "platform" (the keys of SiteService.h; defaults: host
// "platform.qel.test" on 127.0.0.1, HTTP and HTTPS on free ports).
//
// Routes (path, without the query):
//   POST /rest/v2/downloader/track?client_sign=S
//        the tracking upload: the body must be one flat JSON object whose
//        members are all texts, and S must not be empty. 200 {"code":0}
//        when it is, 400 {"code":1,"msg":"..."} otherwise. The document is
//        kept in the request log (the record's body).
// Anything else: 404. A new endpoint of this service adds one entry to
// kRoutes and its handler.
#include <map>

#include "tools/vendor-sim/SiteService.h"

namespace vsim {
namespace {

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

class PlatformService : public SiteService {
 public:
  PlatformService() : SiteService("platform", {{"platform.qel.test", "127.0.0.1"}}, 0, 0) {}

 protected:
  void Answer(Exchange& ex, const Behaviour& b) override {
    struct Route {
      const char* method;
      void (PlatformService::*handler)(Exchange&, const Behaviour&);
    };
    static const std::map<std::string, Route> kRoutes = {
        {"/rest/v2/downloader/track", {"POST", &PlatformService::Track}},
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

  void Track(Exchange& ex, const Behaviour& b) {
    if (QueryParam(ex.request.query, "client_sign").empty()) return Refuse(ex, "client_sign is missing");
    JsonPtr doc(cJSON_ParseWithLength(ex.request.body.data(), ex.request.body.size()), cJSON_Delete);
    if (!cJSON_IsObject(doc.get())) return Refuse(ex, "the body is not a JSON object");
    for (const cJSON* m = doc->child; m; m = m->next) {
      if (!cJSON_IsString(m)) return Refuse(ex, std::string("member \"") + m->string + "\" is not a text");
    }
    ex.Respond(StatusFor(b, 200), "application/json", "{\"code\":0}");
  }
};

}  // namespace

std::unique_ptr<Service> MakePlatformService() { return std::make_unique<PlatformService>(); }

}  // namespace vsim
