// Fixture of the telemetry tests: a sandbox, the process log inside it and,
// on demand, the vendor-service simulator with the deployment settings
// (platform, product web and analytics hosts, CA bundle) and QEL_HOSTS
// pointed at it.
#pragma once

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/log/CSimpleLog.h"
#include "platform/Settings.h"
#include "tests/support/Sandbox.h"
#include "tests/support/VendorSim.h"

namespace qel::test {

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

inline JsonPtr ParseJson(const std::string& text) {
  return JsonPtr(cJSON_ParseWithLength(text.data(), text.size()), cJSON_Delete);
}

// The members of a flat JSON object as (name, text) pairs in document order;
// a non-text member gives "<non-text>".
inline std::vector<std::pair<std::string, std::string>> Members(const cJSON* object) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const cJSON* m = object ? object->child : nullptr; m; m = m->next) {
    out.emplace_back(m->string, cJSON_IsString(m) ? m->valuestring : "<non-text>");
  }
  return out;
}

inline std::string Member(const cJSON* object, const char* name) {
  const cJSON* m = cJSON_GetObjectItemCaseSensitive(object, name);
  return cJSON_IsString(m) ? m->valuestring : "";
}

class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override { CSimpleLog::Open("telemetry.log"); }
  void TearDown() override {
    CSimpleLog::Close();
    unsetenv("QEL_HOSTS");
  }

  // Starts the simulator with the scenario and points the settings at it:
  // platform "http://platform.qel.test:<port>/", product web
  // "https://www.qel.test:<tls port>", analytics "https://sa.qel.test" and
  // "https://sa2.qel.test" on the analytics TLS port (project "qel").
  void StartSim(const std::string& scenario) {
    sim_ = std::make_unique<VendorSim>(scenario);
    ASSERT_TRUE(sim_->ok()) << sim_->error();
    setenv("QEL_HOSTS", sim_->HostsFile().c_str(), 1);
    Deployment& d = Settings::Mutable().deployment;
    d.caBundle = sim_->CaFile();
    d.platformHost = "http://platform.qel.test:" + std::to_string(sim_->Port("platform")) + "/";
    d.productWebHost = "https://www.qel.test:" + std::to_string(sim_->TlsPort("prodweb"));
    const std::string port = std::to_string(sim_->TlsPort("analytics"));
    d.analyticsUrls = {"https://sa.qel.test:" + port + "/sa?project=qel",
                       "https://sa2.qel.test:" + port + "/sa?project=qel"};
  }

  // The decoded analytics batches, after waiting until `count` are there.
  std::vector<JsonPtr> Batches(size_t count, std::vector<VendorSim::Request>* requests = nullptr) const {
    std::vector<VendorSim::Request> got = sim_->Requests(count, "analytics.batch");
    std::vector<JsonPtr> out;
    for (const auto& r : got) out.push_back(ParseJson(r.body));
    if (requests) *requests = std::move(got);
    return out;
  }

  static std::string Log() { return Sandbox::ReadFile(CSimpleLog::Path()); }
  static bool LogHas(const std::string& text) { return Log().find(text) != std::string::npos; }

  Sandbox box_;
  std::unique_ptr<VendorSim> sim_;
};

}  // namespace qel::test
