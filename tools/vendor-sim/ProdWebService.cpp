// The vendor's product web service.
//
// Scenario section "prodweb" (the keys of SiteService.h; defaults: host
// "www.qel.test" on 127.0.0.1, HTTP and HTTPS on free ports), and:
//   "track_id": "qel-trk-1"   the id answered
//   "answer":   "text"        answer this body instead (bad answers)
//   "repeat":   N             the body N times over (huge answers; default 1)
//
// Routes:
//   GET /api/v1/prodweb/trk?pid=P&os=O
//        200 {"code":0,"data":"<track_id>"} when P and O are given,
//        200 {"code":1,"msg":"..."} otherwise.
//   GET /web/...  the pages of ProdWebPages.h
// Anything else: 404.
#include <memory>

#include "tools/vendor-sim/ProdWebPages.h"
#include "tools/vendor-sim/SiteService.h"

namespace vsim {
namespace {

struct ProdWebConfig {
  std::string track_id = "qel-trk-1";
  bool has_answer = false;
  std::string answer;
  int64_t repeat = 1;
};

class ProdWebService : public SiteService {
 public:
  ProdWebService()
      : SiteService("prodweb", {{"www.qel.test", "127.0.0.1"}}, 0, 0), config_(std::make_shared<ProdWebConfig>()) {}

 protected:
  std::set<std::string> ExtraKeys() const override { return {"track_id", "answer", "repeat"}; }

  bool ReadExtra(const cJSON* section, std::string* error) override {
    auto c = std::make_shared<ProdWebConfig>();
    if (!ReadString(section, "track_id", &c->track_id, error) ||
        !ReadInt(section, "repeat", 1, 1 << 20, &c->repeat, error)) {
      return false;
    }
    if (cJSON_GetObjectItemCaseSensitive(section, "answer")) {
      if (!ReadString(section, "answer", &c->answer, error)) return false;
      c->has_answer = true;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    config_ = std::move(c);
    return true;
  }

  void Answer(Exchange& ex, const Behaviour& b) override {
    std::shared_ptr<const ProdWebConfig> c;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      c = config_;
    }
    const HttpRequest& req = ex.request;
    if (AnswerProdWebPage(ex)) return;  // the pages of /web/ (ProdWebPages.h)
    if (req.path != "/api/v1/prodweb/trk") {
      ex.Respond(404, "text/plain", "no such endpoint\n");
      return;
    }
    if (req.method != "GET") {
      ex.Respond(405, "text/plain", "method not allowed\n", {{"Allow", "GET"}});
      return;
    }
    std::string one;
    if (c->has_answer) {
      one = c->answer;
    } else if (QueryParam(req.query, "pid").empty() || QueryParam(req.query, "os").empty()) {
      one = "{\"code\":1,\"msg\":\"pid and os are required\"}";
    } else {
      cJSON* doc = cJSON_CreateObject();
      cJSON_AddNumberToObject(doc, "code", 0);
      cJSON_AddStringToObject(doc, "data", c->track_id.c_str());
      char* text = cJSON_PrintUnformatted(doc);
      one = text ? text : "";
      cJSON_free(text);
      cJSON_Delete(doc);
    }
    std::string body;
    body.reserve(one.size() * static_cast<size_t>(c->repeat));
    for (int64_t i = 0; i < c->repeat; ++i) body += one;
    ex.Respond(StatusFor(b, 200), "application/json", body);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<const ProdWebConfig> config_;  // guarded by mutex_
};

}  // namespace

std::unique_ptr<Service> MakeProdWebService() { return std::make_unique<ProdWebService>(); }

}  // namespace vsim
