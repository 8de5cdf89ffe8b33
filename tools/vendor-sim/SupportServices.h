// The vendor's support service (token, storage credentials, tickets) and
// the object storage that the error report's files go to.
#pragma once

#include <memory>

#include "tools/vendor-sim/Service.h"

namespace vsim {

// Section "support" (SupportService.cpp).
std::unique_ptr<Service> MakeSupportService();
// Section "storage" (StorageService.cpp).
std::unique_ptr<Service> MakeStorageService();

}  // namespace vsim
