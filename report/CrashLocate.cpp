/*
 * Turns an address in this process into a module, a section and an offset. LocateCrashAddress asks
 * dladdr for the module and its load base, then reopens the module's file: ElfFirstLoadAddress
 * yields the base the file was linked for, the difference is the load bias, and FindElfSection
 * searches the section headers for the address with that bias removed. Both helpers read through
 * ElfFile, which admits only regular 64-bit ELF files, and give up when a header or table cannot
 * be read in full.
 */
#include "report/CrashLocate.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/base/Paths.h"
#include "platform/base/UniqueFd.h"
#include "platform/base/Utf8.h"

namespace {

constexpr size_t kMaxModulePathChars = 260;
constexpr size_t kMaxSectionNameChars = 8;
constexpr size_t kMaxSections = 4096;
// These caps bound the allocations, whose sizes come from fields in the file.
constexpr size_t kMaxNamesBytes = 1 << 20;
constexpr size_t kMaxSegments = 4096;

// A regular file opened for reading; never blocks on a FIFO.
class ElfFile {
 public:
  explicit ElfFile(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)) {
    struct stat st{};
    if (fd_.Valid() && (fstat(fd_.Get(), &st) != 0 || !S_ISREG(st.st_mode))) fd_.Reset();
    if (fd_.Valid() && !(Read(0, &eh_, sizeof eh_) && std::memcmp(eh_.e_ident, ELFMAG, SELFMAG) == 0 &&
                         eh_.e_ident[EI_CLASS] == ELFCLASS64)) {
      fd_.Reset();
    }
  }

  bool ok() const { return fd_.Valid(); }
  const Elf64_Ehdr& header() const { return eh_; }

  // A short read continues where it stopped; end of file and errors both give false, so a
  // truncated table is not used.
  bool Read(uint64_t offset, void* to, size_t size) const {
    auto* p = static_cast<char*>(to);
    while (size > 0) {
      const ssize_t n = pread(fd_.Get(), p, size, static_cast<off_t>(offset));
      if (n <= 0) return false;
      p += n;
      offset += static_cast<uint64_t>(n);
      size -= static_cast<size_t>(n);
    }
    return true;
  }

 private:
  qel::UniqueFd fd_;
  Elf64_Ehdr eh_{};
};

}  // namespace

bool ElfFirstLoadAddress(const std::string& path, uint64_t* address) {
  ElfFile f(path);
  if (!f.ok() || f.header().e_phentsize != sizeof(Elf64_Phdr) || f.header().e_phnum > kMaxSegments) return false;
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  for (int i = 0; i < f.header().e_phnum; ++i) {
    Elf64_Phdr ph;
    if (!f.Read(f.header().e_phoff + static_cast<uint64_t>(i) * sizeof ph, &ph, sizeof ph)) return false;
    if (ph.p_type == PT_LOAD) {
      *address = ph.p_vaddr & ~(page - 1);
      return true;
    }
  }
  return false;
}

bool FindElfSection(const std::string& path, uint64_t fileAddress, std::string* name, uint64_t* offset) {
  ElfFile f(path);
  const Elf64_Ehdr& eh = f.header();
  if (!f.ok() || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shnum > kMaxSections ||
      eh.e_shstrndx >= eh.e_shnum) {
    return false;
  }
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (!f.Read(eh.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr))) return false;
  const Elf64_Shdr& strtab = sections[eh.e_shstrndx];
  if (strtab.sh_size > kMaxNamesBytes) return false;
  std::string names(strtab.sh_size, '\0');
  if (!f.Read(strtab.sh_offset, names.data(), names.size())) return false;
  for (const Elf64_Shdr& s : sections) {
    if (!(s.sh_flags & SHF_ALLOC) || s.sh_size == 0) continue;
    // Subtracting, instead of adding address and size, cannot overflow. With sh_addr 0x1000 and
    // sh_size 0x200, 0x11ff matches at offset 0x1ff and 0x1200 does not.
    if (fileAddress < s.sh_addr || fileAddress - s.sh_addr >= s.sh_size) continue;
    std::string n;
    // An index beyond the table leaves the name empty but still counts as a match; the string's
    // own terminator ends a name the table leaves open.
    if (s.sh_name < names.size()) n = names.c_str() + s.sh_name;
    *name = qel::Utf8Prefix(n, kMaxSectionNameChars);
    *offset = fileAddress - s.sh_addr;
    return true;
  }
  return false;
}

CrashLocation LocateCrashAddress(uint64_t address) {
  CrashLocation loc;
  Dl_info info{};
  if (address == 0 || dladdr(reinterpret_cast<void*>(address), &info) == 0 || !info.dli_fbase) return loc;
  // For the main program dladdr names argv[0]; the system's own record of
  // the executable is the full path.
  Dl_info self{};
  std::string path;
  // Equal bases mean the address lies in the module that holds this function, which is taken to be
  // the executable.
  if (dladdr(reinterpret_cast<void*>(&LocateCrashAddress), &self) != 0 && self.dli_fbase == info.dli_fbase) {
    path = qel::ModulePath();
  } else if (info.dli_fname) {
    path = info.dli_fname;
  }
  if (path.empty()) return loc;
  loc.modulePath = qel::Utf8Prefix(path, kMaxModulePathChars);

  uint64_t firstLoad = 0;
  if (!ElfFirstLoadAddress(path, &firstLoad)) return loc;
  // A module linked at 0 and loaded at 0x555555554000 has that as its bias, so address
  // 0x555555556010 becomes 0x2010 in the file. An executable linked and loaded at 0x400000 has
  // bias 0.
  const uint64_t bias = reinterpret_cast<uint64_t>(info.dli_fbase) - firstLoad;
  std::string section;
  uint64_t offset = 0;
  if (!FindElfSection(path, address - bias, &section, &offset)) return loc;
  loc.found = true;
  loc.sectionName = section;
  loc.offset = static_cast<uint32_t>(offset);
  return loc;
}
