// Where the packages of a run are saved when the config folder's volume is
// too small for the main package.
#pragma once

#include <cstdint>
#include <string>

namespace qel {

// configFolder when `size` (bytes; 0 or less: unknown) fits its volume;
// else "<drive>Tessaravine/Download/" on the last fixed drive with room for
// it where root alone controls every folder on the way (the folder is made
// so); configFolder when there is none.
std::string FolderWithRoomFor(int64_t size, const std::string& configFolder);

}  // namespace qel
