// Fixture of the error-report tests: a sandbox, QEL's log "zxQEL.log" in it,
// and the simulator's support service (two hosts) and object storage with
// the deployment settings and QEL_HOSTS pointed at them.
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

inline std::string Text(const cJSON* object, const char* name) {
  const cJSON* m = cJSON_GetObjectItemCaseSensitive(object, name);
  return cJSON_IsString(m) ? m->valuestring : "<not a text>";
}

inline constexpr const char* kAppKey = "c0e1a7f3b92d4e6a0f5b8c1d.demo";
inline constexpr const char* kAppSecret = "Hv8sWq3Lzn6RtYb2Ke9Mx5GdPa7Uc4Jf1N";

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override { CSimpleLog::Open("zxQEL.log"); }
  void TearDown() override {
    CSimpleLog::Close();
    unsetenv("QEL_HOSTS");
  }

  // `support` and `storage`: extra members of the two sections (without
  // braces), e.g. "\"host_codes\": {\"support.qel.test\": 401}".
  void StartSim(const std::string& support = "", const std::string& storage = "") {
    std::string scenario = std::string("{\"support\": {\"app_key\": \"") + kAppKey + "\", \"app_secret\": \"" +
                           kAppSecret + "\"" + (support.empty() ? "" : ", " + support) + "}, \"storage\": {" +
                           storage + "}}";
    sim_ = std::make_unique<VendorSim>(scenario);
    ASSERT_TRUE(sim_->ok()) << sim_->error();
    setenv("QEL_HOSTS", sim_->HostsFile().c_str(), 1);
    Deployment& d = Settings::Mutable().deployment;
    d.caBundle = sim_->CaFile();
    const std::string port = std::to_string(sim_->TlsPort("support"));
    d.supportHost = "https://support.qel.test:" + port;
    d.supportFallbackHost = "https://support2.qel.test:" + port;
    d.supportAppKey = kAppKey;
    d.supportAppSecret = kAppSecret;
    d.storageDomain = "oss.qel.test:" + std::to_string(sim_->TlsPort("storage"));
  }

  static std::string Log() { return Sandbox::ReadFile(CSimpleLog::Path()); }
  static bool LogHas(const std::string& text) { return Log().find(text) != std::string::npos; }

  Sandbox box_;
  std::unique_ptr<VendorSim> sim_;
};

}  // namespace qel::test
