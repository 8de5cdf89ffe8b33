// LocateCrashAddress over addresses of this very process: code and data of
// the test executable, code of libc, memory that belongs to no module.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>
#include <memory>

#include "platform/base/Paths.h"
#include "report/CrashLocate.h"

namespace {

// The nonzero initial value is what places this in .data; a zero-initialized variable would
// normally go to .bss, and the data case below would then meet another section name.
int someData = 42;  // .data

// Kept out of line so that there is a real body in .text whose address the test can take.
__attribute__((noinline)) int SomeCode(int v) { return v * 3 + someData; }

// The address of a named section, read from the file by the test itself.
bool SectionAddress(const std::string& path, const char* wanted, uint64_t* address) {
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr eh{};
  if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh)) return false;
  std::vector<Elf64_Shdr> sh(eh.e_shnum);
  in.seekg(static_cast<std::streamoff>(eh.e_shoff));
  in.read(reinterpret_cast<char*>(sh.data()), static_cast<std::streamsize>(sh.size() * sizeof(Elf64_Shdr)));
  // e_shstrndx picks the section that holds the names; each header's sh_name is a byte offset into
  // it, so this table has to be loaded before names can be compared.
  std::string names(sh[eh.e_shstrndx].sh_size, '\0');
  in.seekg(static_cast<std::streamoff>(sh[eh.e_shstrndx].sh_offset));
  in.read(names.data(), static_cast<std::streamsize>(names.size()));
  for (const Elf64_Shdr& s : sh) {
    if (std::strcmp(names.c_str() + s.sh_name, wanted) == 0) {
      *address = s.sh_addr;
      return true;
    }
  }
  return false;
}

uint64_t MainBias() {
  uint64_t bias = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        *static_cast<uint64_t*>(out) = info->dlpi_addr;
        // A nonzero return stops the walk after the first entry, which is the main program; going
        // on would overwrite the bias with a library's.
        return 1;
      },
      &bias);
  return bias;
}

TEST(CrashLocate, NamesModuleSectionAndOffsetFromTheSectionStart) {
  const std::string exe = qel::ModulePath();
  struct Case {
    const char* what;
    uint64_t address;
    const char* section;
  };
  const Case cases[] = {
      {"code", reinterpret_cast<uint64_t>(&SomeCode) + 4, ".text"},
      {"data", reinterpret_cast<uint64_t>(&someData), ".data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CrashLocation loc = LocateCrashAddress(c.address);
    ASSERT_TRUE(loc.found);
    EXPECT_EQ(loc.modulePath, exe);
    EXPECT_EQ(loc.sectionName, c.section);
    // Measured from the section's start as the file's headers give it.
    uint64_t start = 0;
    ASSERT_TRUE(SectionAddress(exe, c.section, &start));
    // Taking off the load bias turns the runtime address into the file's own address. With bias
    // 0x555555554000, address 0x555555558010 becomes 0x4010, and a section starting at 0x4000
    // leaves offset 0x10.
    EXPECT_EQ(loc.offset, static_cast<uint32_t>(c.address - MainBias() - start));
    EXPECT_NE(static_cast<uint64_t>(loc.offset), c.address - MainBias());  // not from the module base
  }
  EXPECT_EQ(SomeCode(1), 45);
}

TEST(CrashLocate, LibraryAndNoModule) {
  // RTLD_NOLOAD yields a handle only if libc is already mapped, yet still takes a reference, which
  // the dlclose below gives back.
  void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_TRUE(libc);
  const auto address = reinterpret_cast<uint64_t>(dlsym(libc, "strlen"));
  const CrashLocation inLibc = LocateCrashAddress(address);
  EXPECT_TRUE(inLibc.found);
  EXPECT_EQ(inLibc.modulePath.substr(inLibc.modulePath.rfind('/') + 1), "libc.so.6");
  EXPECT_EQ(inLibc.sectionName, ".text");
  dlclose(libc);

  auto heap = std::make_unique<char[]>(64);
  for (uint64_t nowhere : {uint64_t{0}, reinterpret_cast<uint64_t>(heap.get())}) {
    const CrashLocation loc = LocateCrashAddress(nowhere);
    EXPECT_FALSE(loc.found);
    EXPECT_EQ(loc.modulePath, "");
    EXPECT_EQ(loc.sectionName, "");
    EXPECT_EQ(loc.offset, 0u);
  }
}

TEST(CrashLocate, SectionNamesAreCutAtEightCharacters) {
  const std::string exe = qel::ModulePath();
  uint64_t address = 0;
  ASSERT_TRUE(SectionAddress(exe, ".eh_frame_hdr", &address));
  std::string name;
  // Starts at a value the lookup must overwrite, so the final check can't pass on an untouched
  // variable.
  uint64_t offset = 99;
  // The address comes straight from the section header, so no load bias is involved here.
  ASSERT_TRUE(FindElfSection(exe, address + 1, &name, &offset));
  EXPECT_EQ(name, ".eh_fram");
  // .eh_frame would be cut to the same eight characters; the offset of 1 shows that .eh_frame_hdr
  // was matched.
  EXPECT_EQ(offset, 1u);
}

}  // namespace
