// Where a crash address lies: the module (executable or shared library)
// that contains it, the section of that module and the distance from the
// section's start. Looked up with dladdr and the ELF section headers of the
// module's file. Not async-signal-safe (dladdr, the allocator): the crash
// handler calls it after the dump is written.
#pragma once

#include <cstdint>
#include <string>

struct CrashLocation {
  bool found = false;
  std::string modulePath;   // full path, at most 260 code points; "" when in no module
  uint32_t offset = 0;      // from the start of the section; 0 when no section matched
  std::string sectionName;  // at most 8 characters; "" when no section matched
};

// found is true when a section of a loaded module contains the address;
// when only the module is known, modulePath is filled and found is false.
CrashLocation LocateCrashAddress(uint64_t address);

// The section of an ELF file containing a virtual address of the file's own
// address space (before relocation); false when the file cannot be read or
// no allocated section holds the address. Pure over the file, for tests.
bool FindElfSection(const std::string& path, uint64_t fileAddress, std::string* name, uint64_t* offset);
// The lowest page-aligned virtual address of the file's loadable segments
// (where the module's first mapping begins before relocation).
bool ElfFirstLoadAddress(const std::string& path, uint64_t* address);
