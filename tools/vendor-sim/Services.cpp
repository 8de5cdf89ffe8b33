// The service modules the simulator knows. A new module adds one line here
// (and its source to CMakeLists.txt); its scenario section is its Name().
#include "tools/vendor-sim/Service.h"
#include "tools/vendor-sim/SiteService.h"
#include "tools/vendor-sim/SupportServices.h"

namespace vsim {

std::vector<std::unique_ptr<Service>> MakeServices() {
  std::vector<std::unique_ptr<Service>> services;
  services.push_back(MakeCdnService());
  services.push_back(MakePlatformService());
  services.push_back(MakeProdWebService());
  services.push_back(MakeAnalyticsService());
  services.push_back(MakeSupportService());
  services.push_back(MakeStorageService());
  return services;
}

}  // namespace vsim
