// Resources inside the executable: a table of (type, id, bytes) in the ELF
// section ".qelres", written at build time by tools/qelres and replaceable
// in a built file with objcopy (re-branding without recompiling).
//
// Section layout (little-endian): "QELRES01", u32 count, then per entry
// u32 type length, type bytes, u32 id, u64 size, data bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

struct ResourceEntry {
  std::string type;   // "XML", "EXE", "ZIPRES", "PNG", "ICON", "VERSION", "SETTINGS"
  uint32_t id = 0;
  std::string bytes;
};

// Well-known resources.
inline constexpr uint32_t kResProductXml = 106;   // XML
inline constexpr uint32_t kResLangXml = 131;      // XML
inline constexpr uint32_t kResCheckConfig = 109;  // XML
inline constexpr uint32_t kResCheckProgram = 105; // EXE
inline constexpr uint32_t kResSkinZip = 133;      // ZIPRES
inline constexpr uint32_t kResBanner = 136;       // PNG
inline constexpr uint32_t kResIcon = 101;         // ICON
inline constexpr uint32_t kResVersion = 1;        // VERSION: text "a.b.c.d"
inline constexpr uint32_t kResSettings = 1;       // SETTINGS: JSON

std::string PackResources(const std::vector<ResourceEntry>& entries);
// False on any malformed table (truncated, bad magic, sizes past the end).
bool UnpackResources(std::string_view section, std::vector<ResourceEntry>* out);

// Reads section `name` of an ELF64 file; false when the file is not ELF64 or
// has no such section.
bool ReadElfSection(const std::string& path, const std::string& name, std::string* out);

// Looks a resource up in a file's .qelres section.
bool FindFileResource(const std::string& path, std::string_view type, uint32_t id, std::string* bytes);
// Looks a resource up in the running executable (read once, then cached).
bool FindResource(std::string_view type, uint32_t id, std::string* bytes);

// The four numbers of a file's VERSION resource; false without one.
bool ReadFileVersion(const std::string& path, uint16_t version[4]);

}  // namespace qel
