/*
 * Packs and unpacks the resource table, and finds it inside ELF64 files by walking the section
 * headers. A lookup goes from ReadElfSection, which yields the raw section bytes, through
 * UnpackResources to a linear search by type and id. FindFileResource repeats that path at each
 * call, while FindResource does it once for the running module and then serves a table that is
 * never changed or freed. Offsets and lengths taken from a file are checked against the real size
 * before they are used.
 */
#include "platform/Resources.h"

#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/Paths.h"

namespace qel {
namespace {

// An array of eight characters without a closing NUL, so sizeof is exactly the length written and
// compared.
constexpr char kMagic[8] = {'Q', 'E', 'L', 'R', 'E', 'S', '0', '1'};
constexpr uint64_t kMaxElfSection = 512ull << 20;  // refuse absurd sizes

// Lowest byte first, whatever the host's byte order: 106 in 4 bytes becomes 6a 00 00 00. Bits
// above the given width are dropped.
void PutLe(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The inverse of PutLe. The cast through unsigned char matters for bytes from 0x80 up: the 0x83 of
// id 131 would otherwise be sign-extended where char is signed. On failure *pos and *v keep their
// values.
bool GetLe(std::string_view in, size_t* pos, int bytes, uint64_t* v) {
  if (in.size() - *pos < static_cast<size_t>(bytes) || *pos > in.size()) return false;
  uint64_t r = 0;
  for (int i = 0; i < bytes; ++i) r |= static_cast<uint64_t>(static_cast<unsigned char>(in[*pos + i])) << (8 * i);
  *pos += static_cast<size_t>(bytes);
  *v = r;
  return true;
}

// Loops because pread may return fewer bytes than asked. Reaching the end of the file early counts
// as failure, so true means the buffer is full.
bool PreadAll(int fd, void* buf, size_t size, off_t offset) {
  auto* p = static_cast<char*>(buf);
  while (size > 0) {
    ssize_t n = pread(fd, p, size, offset);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

}  // namespace

// The header takes 12 bytes and each entry 16 plus its type and data: a single "PNG" entry of 5
// bytes gives 12 + 16 + 3 + 5 = 36. UnpackResources refuses types longer than 64 bytes, so keep
// them shorter here.
std::string PackResources(const std::vector<ResourceEntry>& entries) {
  std::string out(kMagic, sizeof kMagic);
  PutLe(out, entries.size(), 4);
  for (const ResourceEntry& e : entries) {
    PutLe(out, e.type.size(), 4);
    out += e.type;
    PutLe(out, e.id, 4);
    PutLe(out, e.bytes.size(), 8);
    out += e.bytes;
  }
  return out;
}

bool UnpackResources(std::string_view section, std::vector<ResourceEntry>* out) {
  out->clear();
  if (section.size() < sizeof kMagic + 4 || std::memcmp(section.data(), kMagic, sizeof kMagic) != 0) return false;
  size_t pos = sizeof kMagic;
  uint64_t count = 0;
  if (!GetLe(section, &pos, 4, &count)) return false;
  // Entries gather in a local list, so a table that breaks off halfway leaves *out empty. Nothing
  // is reserved from count, which is unproven until the entries have been read.
  std::vector<ResourceEntry> entries;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t typeLen = 0, id = 0, size = 0;
    if (!GetLe(section, &pos, 4, &typeLen) || typeLen > 64 || section.size() - pos < typeLen) return false;
    ResourceEntry e;
    e.type.assign(section.substr(pos, typeLen));
    pos += typeLen;
    if (!GetLe(section, &pos, 4, &id) || !GetLe(section, &pos, 8, &size)) return false;
    // Compared by subtraction because pos + size could wrap with a 64-bit size. The subtraction
    // cannot, as pos never passes the end of the section.
    if (section.size() - pos < size) return false;
    e.id = static_cast<uint32_t>(id);
    e.bytes.assign(section.substr(pos, size));
    pos += size;
    entries.push_back(std::move(e));
  }
  *out = std::move(entries);
  return true;
}

bool ReadElfSection(const std::string& path, const std::string& name, std::string* out) {
  out->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct Closer { int fd; ~Closer() { close(fd); } } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const uint64_t fileSize = static_cast<uint64_t>(st.st_size);

  Elf64_Ehdr eh {};
  if (fileSize < sizeof eh || !PreadAll(fd, &eh, sizeof eh, 0)) return false;
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return false;
  // The section headers are read straight into an array of Elf64_Shdr, so the file's entry size
  // must match it exactly.
  if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum) return false;
  // Dividing the space that remains avoids an overflow from multiplying file values.
  if (eh.e_shoff > fileSize || (fileSize - eh.e_shoff) / sizeof(Elf64_Shdr) < eh.e_shnum) return false;

  std::vector<Elf64_Shdr> sh(eh.e_shnum);
  if (!PreadAll(fd, sh.data(), sh.size() * sizeof(Elf64_Shdr), static_cast<off_t>(eh.e_shoff))) return false;
  const Elf64_Shdr& strtab = sh[eh.e_shstrndx];
  if (strtab.sh_offset > fileSize || strtab.sh_size > fileSize - strtab.sh_offset || strtab.sh_size > (1u << 20))
    return false;
  std::string names(strtab.sh_size, '\0');
  if (!names.empty() && !PreadAll(fd, names.data(), names.size(), static_cast<off_t>(strtab.sh_offset))) return false;

  for (const Elf64_Shdr& s : sh) {
    if (s.sh_name >= names.size()) continue;
    // The string's own final NUL bounds the name even when the file's name table lacks one.
    if (std::string_view(names.c_str() + s.sh_name) != name) continue;
    // A SHT_NOBITS section occupies no bytes in the file. The first section with the wanted name
    // decides the result; a later one of the same name is not tried.
    if (s.sh_type == SHT_NOBITS || s.sh_offset > fileSize || s.sh_size > fileSize - s.sh_offset ||
        s.sh_size > kMaxElfSection)
      return false;
    out->resize(s.sh_size);
    return out->empty() || PreadAll(fd, out->data(), out->size(), static_cast<off_t>(s.sh_offset));
  }
  return false;
}

bool FindFileResource(const std::string& path, std::string_view type, uint32_t id, std::string* bytes) {
  std::string section;
  std::vector<ResourceEntry> entries;
  if (!ReadElfSection(path, ".qelres", &section) || !UnpackResources(section, &entries)) return false;
  for (ResourceEntry& e : entries) {
    if (e.type == type && e.id == id) {
      *bytes = std::move(e.bytes);
      return true;
    }
  }
  return false;
}

bool FindResource(std::string_view type, uint32_t id, std::string* bytes) {
  static std::once_flag once;
  static std::vector<ResourceEntry>* table = nullptr;
  // Concurrent first callers wait here until the table is complete; afterwards it is read without
  // a lock. A missing or malformed section leaves it empty for the rest of the process, and every
  // lookup then returns false.
  std::call_once(once, [] {
    auto* entries = new std::vector<ResourceEntry>();
    std::string section;
    if (ReadElfSection(ModulePath(), ".qelres", &section)) UnpackResources(section, entries);
    table = entries;
  });
  for (const ResourceEntry& e : *table) {
    if (e.type == type && e.id == id) {
      *bytes = e.bytes;
      return true;
    }
  }
  return false;
}

// Needs four dot-separated numbers of at most 65535: "1.2.3" fails with n at 3, and "1..3.4" fails
// at the empty second part. version is written only on success.
bool ReadFileVersion(const std::string& path, uint16_t version[4]) {
  std::string text;
  if (!FindFileResource(path, "VERSION", kResVersion, &text)) return false;
  uint32_t parts[4] = {0, 0, 0, 0};
  int n = 0;
  size_t i = 0;
  while (n < 4) {
    size_t start = i;
    // The digit loop stops as soon as v passes 65535, so v stays below 655360 and cannot overflow
    // however long the digits run.
    uint32_t v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && v <= 65535) v = v * 10 + static_cast<uint32_t>(text[i++] - '0');
    if (i == start || v > 65535) return false;
    parts[n++] = v;
    if (i < text.size() && text[i] == '.') ++i; else break;
  }
  if (n != 4) return false;
  for (int k = 0; k < 4; ++k) version[k] = static_cast<uint16_t>(parts[k]);
  return true;
}

}  // namespace qel
