/*
 * Writes an x86-64 minidump of the running process to a file descriptor, using memory set aside
 * beforehand. Reserve maps one arena and gathers the system facts; Write then fills the arena with
 * the memory map and the module list, computes the position of every part, and emits the parts in
 * that order through Out, without seeking. The layout pass and the output pass must therefore
 * agree to the byte. CaptureRegisters and ReadBlockedThreadRegisters supply the register sets that
 * Write takes as input. The arena is shared state, so one Write must end before another starts.
 */
#include "report/MinidumpWriter.h"

#include <cpuid.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "report/MinidumpFormat.h"

namespace qel {

namespace {

// The tables cannot grow while a dump is written, so these are hard limits: map text, mappings and
// modules beyond them are left out.
constexpr size_t kMapsBytes = 2 * 1024 * 1024;
constexpr size_t kMaxMappings = 16384;
constexpr size_t kMaxModules = 2048;
constexpr size_t kOutBytes = 64 * 1024;
constexpr size_t kMaxBuildId = 64;
// The x86-64 System V ABI lets a function use 128 bytes below rsp without moving it, so live data
// can lie there.
constexpr uint64_t kRedZone = 128;
constexpr size_t kAlign = 8;

uint64_t Page() { return static_cast<uint64_t>(sysconf(_SC_PAGESIZE)); }

// write() as the system call itself: the copy of process memory must not
// go through a sanitizer's checks of the buffer.
ssize_t RawWrite(int fd, const void* data, size_t size) {
  // syscall() still reports failure as -1 with errno set, which the callers test for EINTR and
  // EFAULT.
  return static_cast<ssize_t>(syscall(SYS_write, fd, data, size));
}

// Reads memory of this process without faulting: false when any of it
// cannot be read.
bool SafeRead(uint64_t address, void* to, size_t size) {
  iovec local{to, size};
  iovec remote{reinterpret_cast<void*>(address), size};
  // The kernel does the copy, so a bad address yields an error or a short count instead of a
  // signal. A short count is also false, and the target may then be partly filled.
  const ssize_t n = static_cast<ssize_t>(syscall(SYS_process_vm_readv, getpid(), &local, 1, &remote, 1, 0));
  return n == static_cast<ssize_t>(size);
}

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16. The mask works only while kAlign
// is a power of two.
size_t Align(size_t v) { return (v + kAlign - 1) & ~(kAlign - 1); }

// Moves p past the digits it used and is false when there were none. From "7f-80" it takes 0x7f
// and leaves p on the dash.
bool ParseHex(const char*& p, const char* end, uint64_t* v) {
  uint64_t x = 0;
  const char* start = p;
  while (p < end) {
    const char c = *p;
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else break;
    x = x * 16 + static_cast<uint64_t>(d);
    ++p;
  }
  *v = x;
  return p > start;
}

void SkipSpaces(const char*& p, const char* end) {
  while (p < end && *p == ' ') ++p;
}

void SkipField(const char*& p, const char* end) {
  while (p < end && *p != ' ' && *p != '\n') ++p;
}

// Code units of a UTF-8 text as UTF-16; writes them when out is given.
size_t Utf16Units(const char* s, size_t len, uint16_t* out) {
  size_t n = 0;
  for (size_t i = 0; i < len;) {
    const auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t extra;
    if (c < 0x80) { cp = c; extra = 0; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; extra = 1; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; extra = 2; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; extra = 3; }
    else { cp = 0xFFFD; extra = 0; }
    // Consumes what is left as one replacement character. In a 4-byte text with a 3-byte lead at
    // index 2, 2 + 2 >= 4 holds, extra becomes 1 and i ends at 4.
    if (i + extra >= len) {  // a cut sequence at the end
      cp = 0xFFFD;
      extra = len - i - 1;
    } else {
      for (size_t k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    i += extra + 1;
    // Beyond the 16-bit range a surrogate pair is needed: U+1F600 less 0x10000 is 0xF600, which
    // gives 0xD83D and 0xDE00.
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      if (out) {
        out[n] = static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10));
        out[n + 1] = static_cast<uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      }
      n += 2;
    } else {
      // A 4-byte lead can encode values above 0x10FFFF; these become one replacement unit, counted
      // the same with or without out.
      if (out) out[n] = static_cast<uint16_t>(cp > 0x10FFFF ? 0xFFFD : cp);
      n += 1;
    }
  }
  return n;
}

// Fills as much as was captured: zeros for an invalid thread, only rsp and rip for one read from
// outside, everything for one that saved its own registers. The flags are the same in all three
// cases.
void FillContext(const ThreadRegisters& t, mdmp::ContextAmd64* c) {
  std::memset(c, 0, sizeof *c);
  c->contextFlags = mdmp::kContextAmd64Full;
  if (!t.valid) return;
  const uint64_t* g = t.gregs;
  c->rsp = g[REG_RSP];
  c->rip = g[REG_RIP];
  if (!t.full) return;
  c->rax = g[REG_RAX];
  c->rcx = g[REG_RCX];
  c->rdx = g[REG_RDX];
  c->rbx = g[REG_RBX];
  c->rbp = g[REG_RBP];
  c->rsi = g[REG_RSI];
  c->rdi = g[REG_RDI];
  c->r8 = g[REG_R8];
  c->r9 = g[REG_R9];
  c->r10 = g[REG_R10];
  c->r11 = g[REG_R11];
  c->r12 = g[REG_R12];
  c->r13 = g[REG_R13];
  c->r14 = g[REG_R14];
  c->r15 = g[REG_R15];
  c->eflags = static_cast<uint32_t>(g[REG_EFL]);
  const uint64_t segs = g[REG_CSGSFS];  // cs, gs, fs, ss in 16-bit parts
  // For example 0x002B000000000033 gives cs 0x33 and ss 0x2B. The signal context has no ds or es,
  // so those stay zero.
  c->segCs = static_cast<uint16_t>(segs & 0xFFFF);
  c->segGs = static_cast<uint16_t>((segs >> 16) & 0xFFFF);
  c->segFs = static_cast<uint16_t>((segs >> 32) & 0xFFFF);
  c->segSs = static_cast<uint16_t>((segs >> 48) & 0xFFFF);
  if (t.haveFpu) {
    std::memcpy(c->fltSave, t.fpu, sizeof c->fltSave);
    // MXCSR sits at byte 24 of the FXSAVE image, and the context record has a second place for it.
    std::memcpy(&c->mxCsr, t.fpu + 24, sizeof c->mxCsr);
  }
}

}  // namespace

// Paths are kept as positions in the maps text, so that text must stay unchanged until the module
// names are written.
struct MinidumpWriter::Mapping {
  uint64_t start, end, offset;
  bool readable;
  uint32_t pathOffset, pathLen;  // into maps_; pathLen 0: anonymous
};

// One loaded ELF image, from its first mapping to the end of the last adjoining one of the same
// file. buildIdLen 0 means that no build id was found.
struct MinidumpWriter::ModuleInfo {
  uint64_t base, end;
  uint32_t pathOffset, pathLen;
  uint8_t buildId[kMaxBuildId];
  uint32_t buildIdLen;
};

// Buffered sequential output; memory of the process is copied by write()
// itself, so a page that cannot be read fails that write (EFAULT) and is
// replaced by zeros.
struct MinidumpWriter::Out {
  int fd;
  uint8_t* buf;
  size_t used = 0;
  size_t offset = 0;  // bytes emitted so far (written or buffered)
  bool ok = true;

  // Carries on after short writes and interrupts. Any other failure clears ok for good, and later
  // calls then write nothing, so the caller need check ok only once at the end.
  void WriteAll(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (ok && size > 0) {
      const ssize_t n = RawWrite(fd, p, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) { ok = false; return; }
      p += n;
      size -= static_cast<size_t>(n);
    }
  }
  void Flush() {
    if (used > 0) WriteAll(buf, used);
    // Reset even after a failed write: otherwise Put would find the buffer full for ever and never
    // leave its loop.
    used = 0;
  }
  void Put(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
      if (used == kOutBytes) Flush();
      size_t n = kOutBytes - used;
      if (n > size) n = size;
      std::memcpy(buf + used, p, n);
      used += n;
      p += n;
      size -= n;
      offset += n;
    }
  }
  void Zeros(size_t size) {
    static const uint8_t zero[256] = {};
    while (size > 0) {
      const size_t n = size < sizeof zero ? size : sizeof zero;
      Put(zero, n);
      size -= n;
    }
  }
  // Can only move forward. When offset is already past rva nothing happens and the parts that
  // follow no longer sit where the directory says, so parts must be emitted in layout order.
  void PadTo(size_t rva) {
    if (offset < rva) Zeros(rva - offset);
  }
  // Memory of the process, page by page where it cannot be read at once.
  void Memory(uint64_t address, size_t size) {
    // The writes below bypass the buffer, so what it holds must reach the file first.
    Flush();
    const uint64_t page = Page();
    while (ok && size > 0) {
      // A write that runs into an unreadable page can end short; the next one then starts at that
      // page and gets EFAULT.
      const ssize_t n = RawWrite(fd, reinterpret_cast<const void*>(address), size);
      if (n > 0) {
        address += static_cast<uint64_t>(n);
        size -= static_cast<size_t>(n);
        offset += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EFAULT) {
        // Skips to the next page boundary: from an address ending in 0xF10 with 4096-byte pages
        // that is 240 bytes. The zeros keep later data at its planned offset.
        size_t skip = static_cast<size_t>(page - (address % page));
        if (skip > size) skip = size;
        // Put, called by Zeros, already advances offset, so it is not added here as it is after a
        // direct write.
        Zeros(skip);
        Flush();
        address += skip;
        size -= skip;
        continue;
      }
      ok = false;
    }
  }
};

// Must run on the thread being captured, inside its signal handler: the thread id is the caller's
// own, and the context lives in the signal frame.
void CaptureRegisters(const ucontext_t* uc, ThreadRegisters* out) {
  out->tid = gettid();
  out->valid = true;
  out->full = true;
  for (int i = 0; i < NGREG; ++i) out->gregs[i] = static_cast<uint64_t>(uc->uc_mcontext.gregs[i]);
  // The pointer can be null; haveFpu is then left as the caller had it.
  if (uc->uc_mcontext.fpregs) {
    std::memcpy(out->fpu, uc->uc_mcontext.fpregs, sizeof out->fpu);
    out->haveFpu = true;
  }
}

// Serves a thread that has not saved its own registers. The kernel shows the stack pointer and
// program counter of a blocked thread in its syscall file; a running thread yields false, and out
// is left untouched on every failure.
bool ReadBlockedThreadRegisters(pid_t tid, ThreadRegisters* out) {
  char path[64] = "/proc/self/task/";
  char digits[16];
  int n = 0;
  // The digits come out last first, so 4071 is stored as 1704 and the copy below reverses it.
  for (unsigned v = static_cast<unsigned>(tid); v > 0 && n < 15; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  size_t len = std::strlen(path);
  while (n > 0) path[len++] = digits[--n];
  // The 9 bytes are the 8 characters and the terminator.
  std::memcpy(path + len, "/syscall", 9);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[256];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return false;
  // "NR arg1 ... arg6 SP PC" or "-1 SP PC" when blocked; "running" otherwise.
  const char* end = text + got;
  while (end > text && (end[-1] == '\n' || end[-1] == ' ')) --end;
  const char* fields[8];
  int count = 0;
  // Both forms end in SP and PC, so the fields are taken from the end. For "-1 0x7ffd10 0x401136",
  // fields[0] is 0x401136 and fields[1] is 0x7ffd10.
  for (const char* p = end; p > text && count < 2;) {
    const char* q = p;
    while (q > text && q[-1] != ' ') --q;
    fields[count++] = q;
    p = q > text ? q - 1 : q;
  }
  // The single word "running" gives only one field and ends here.
  if (count < 2) return false;
  uint64_t pc = 0, sp = 0;
  const char* a = fields[0];
  const char* b = fields[1];
  if (a[0] != '0' || a[1] != 'x' || b[0] != '0' || b[1] != 'x') return false;
  a += 2;
  b += 2;
  if (!ParseHex(a, end, &pc) || !ParseHex(b, end, &sp)) return false;
  out->tid = tid;
  out->valid = true;
  // Tells FillContext to use nothing but rsp and rip, the only two entries set here.
  out->full = false;
  out->gregs[REG_RIP] = pc;
  out->gregs[REG_RSP] = sp;
  return true;
}

// Must have succeeded before Write, which refuses to work without the arena. A repeated call keeps
// the existing one.
bool MinidumpWriter::Reserve() {
  if (arena_) return true;
  const size_t size = kMapsBytes + kMaxMappings * sizeof(Mapping) + kMaxModules * sizeof(ModuleInfo) + kOutBytes;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  std::memset(p, 0, size);  // commit the pages now
  arena_ = static_cast<uint8_t*>(p);
  arenaSize_ = size;
  // The arena holds the maps text, the mappings, the modules and the output buffer, in that order.
  // The text takes 2 MiB, a multiple of 8, so the tables after it start aligned.
  maps_ = reinterpret_cast<char*>(arena_);
  mappings_ = reinterpret_cast<Mapping*>(arena_ + kMapsBytes);
  modules_ = reinterpret_cast<ModuleInfo*>(arena_ + kMapsBytes + kMaxMappings * sizeof(Mapping));
  outBuffer_ = arena_ + kMapsBytes + kMaxMappings * sizeof(Mapping) + kMaxModules * sizeof(ModuleInfo);

  utsname u{};
  if (uname(&u) == 0) {
    const char* r = u.release;
    const char* end = r + std::strlen(r);
    uint32_t parts[3] = {};
    // Stops at the first part not followed by a dot: "6.8.0-45-generic" gives 6, 8 and 0, and
    // parts that are missing stay 0.
    for (int i = 0; i < 3 && r < end; ++i) {
      uint32_t v = 0;
      while (r < end && *r >= '0' && *r <= '9') v = v * 10 + static_cast<uint32_t>(*r++ - '0');
      parts[i] = v;
      if (r < end && *r == '.') ++r; else break;
    }
    kernelMajor_ = parts[0];
    kernelMinor_ = parts[1];
    kernelPatch_ = parts[2];
    std::snprintf(csdVersion_, sizeof csdVersion_, "%s %s %s", u.sysname, u.release, u.version);
  }
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  // The file has one byte for the count: 300 becomes 255, and a failed query (-1) becomes 1.
  processors_ = static_cast<uint8_t>(cpus > 255 ? 255 : (cpus < 1 ? 1 : cpus));
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(0, &a, &b, &c, &d)) {
    // CPUID leaf 0 spells the vendor text in the order EBX, EDX, ECX, not in register order.
    cpuVendor_[0] = b;
    cpuVendor_[1] = d;
    cpuVendor_[2] = c;
  }
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    cpuVersion_ = a;
    cpuFeatures_ = d;
  }
  return true;
}

bool MinidumpWriter::ReadMaps() {
  mapsLen_ = 0;
  mappingCount_ = 0;
  const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel hands out the maps text in pieces, so reading goes on until it returns nothing or
  // the buffer is full.
  while (mapsLen_ < kMapsBytes) {
    const ssize_t n = read(fd, maps_ + mapsLen_, kMapsBytes - mapsLen_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    mapsLen_ += static_cast<size_t>(n);
  }
  close(fd);
  // Cut a partial last line.
  while (mapsLen_ > 0 && maps_[mapsLen_ - 1] != '\n') --mapsLen_;

  const char* end = maps_ + mapsLen_;
  for (const char* p = maps_; p < end && mappingCount_ < kMaxMappings;) {
    const char* eol = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (!eol) break;
    Mapping m{};
    const char* q = p;
    // A line such as "7f10000-7f12000 r-xp 00001000 08:01 131 /usr/lib/a.so" gives the two
    // addresses, readable, offset 0x1000 and the path.
    bool good = ParseHex(q, eol, &m.start) && q < eol && *q == '-';
    if (good) {
      ++q;
      good = ParseHex(q, eol, &m.end);
    }
    if (good) {
      SkipSpaces(q, eol);
      m.readable = q < eol && *q == 'r';
      SkipField(q, eol);  // permissions
      SkipSpaces(q, eol);
      good = ParseHex(q, eol, &m.offset);
      SkipSpaces(q, eol);
      SkipField(q, eol);  // device
      SkipSpaces(q, eol);
      SkipField(q, eol);  // inode
      SkipSpaces(q, eol);
      m.pathOffset = static_cast<uint32_t>(q - maps_);
      // The path runs to the end of the line, so spaces in it are kept; an anonymous mapping has
      // nothing left and gets length 0.
      m.pathLen = static_cast<uint32_t>(eol - q);
    }
    if (good && m.end > m.start) mappings_[mappingCount_++] = m;
    p = eol + 1;
  }
  return mappingCount_ > 0;
}

void MinidumpWriter::FindModules() {
  moduleCount_ = 0;
  for (size_t i = 0; i < mappingCount_ && moduleCount_ < kMaxModules; ++i) {
    const Mapping& m = mappings_[i];
    // An image is recognised by the readable mapping of the start of its file. Names without a
    // leading slash, such as [heap] and [vdso], are passed over.
    if (m.pathLen == 0 || maps_[m.pathOffset] != '/' || m.offset != 0 || !m.readable) continue;
    Elf64_Ehdr eh;
    // The mapping may have changed since the text was read, and any mapped file can get this far,
    // so the header is copied through SafeRead and checked.
    if (!SafeRead(m.start, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_phentsize != sizeof(Elf64_Phdr)) {
      continue;
    }
    ModuleInfo& mod = modules_[moduleCount_];
    mod.base = m.start;
    mod.end = m.end;
    mod.pathOffset = m.pathOffset;
    mod.pathLen = m.pathLen;
    mod.buildIdLen = 0;
    for (size_t j = i + 1; j < mappingCount_; ++j) {
      const Mapping& n = mappings_[j];
      // Stops at the first mapping with another path, or with none, so an anonymous one behind the
      // data segment is not counted in the image.
      if (n.pathLen != m.pathLen || std::memcmp(maps_ + n.pathOffset, maps_ + m.pathOffset, m.pathLen) != 0) break;
      mod.end = n.end;
    }
    // The load bias from the first loadable segment, then the build id note.
    uint64_t bias = 0;
    bool haveBias = false;
    for (int k = 0; k < eh.e_phnum && !haveBias; ++k) {
      Elf64_Phdr ph;
      if (!SafeRead(m.start + eh.e_phoff + static_cast<uint64_t>(k) * sizeof ph, &ph, sizeof ph)) break;
      if (ph.p_type == PT_LOAD) {
        // The first mapping starts at the first segment's address rounded down to a page. Linked
        // at 0, the bias is the base itself; linked and loaded at 0x400000, it is 0.
        bias = m.start - (ph.p_vaddr & ~(Page() - 1));
        haveBias = true;
      }
    }
    for (int k = 0; k < eh.e_phnum && haveBias && mod.buildIdLen == 0; ++k) {
      Elf64_Phdr ph;
      if (!SafeRead(m.start + eh.e_phoff + static_cast<uint64_t>(k) * sizeof ph, &ph, sizeof ph)) break;
      if (ph.p_type != PT_NOTE) continue;
      uint64_t at = bias + ph.p_vaddr;
      // The cap of 65536 bytes bounds the scan when the header gives a huge size.
      const uint64_t noteEnd = at + (ph.p_memsz < 65536 ? ph.p_memsz : 65536);
      while (at + sizeof(Elf64_Nhdr) <= noteEnd) {
        Elf64_Nhdr nh;
        if (!SafeRead(at, &nh, sizeof nh)) break;
        const uint64_t nameAt = at + sizeof nh;
        // Name and data are each padded to 4 bytes: a 12-byte note header, a 4-byte name and a
        // 20-byte id put the next note at at + 36.
        const uint64_t descAt = nameAt + ((nh.n_namesz + 3) & ~3u);
        const uint64_t next = descAt + ((nh.n_descsz + 3) & ~3u);
        if (next > noteEnd) break;
        char name[4];
        // The length 4 counts the terminator of "GNU", and the comparison covers it too.
        if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 && SafeRead(nameAt, name, 4) &&
            std::memcmp(name, "GNU", 4) == 0 && nh.n_descsz > 0 && nh.n_descsz <= kMaxBuildId &&
            SafeRead(descAt, mod.buildId, nh.n_descsz)) {
          // Set only after the whole id was read, so a failed read leaves the module without one.
          mod.buildIdLen = nh.n_descsz;
          break;
        }
        at = next;
      }
    }
    ++moduleCount_;
  }
}

// The stack window of a thread: from below rsp (with the red zone) up to the
// end of its mapping, at most kMaxStackBytes. When rsp lies in no readable
// mapping (a stack overflow leaves it in the guard gap), the nearest
// readable mapping above it.
void MinidumpWriter::StackWindow(uint64_t rsp, uint64_t* start, uint64_t* size) const {
  *start = 0;
  *size = 0;
  if (rsp == 0) return;
  // For rsp 0x7ffe1100 low is 0x7ffe1080; in a mapping from 0x7ffe0000 to 0x7fff0000 the window is
  // 0xEF80 bytes, unless the cap is smaller.
  const uint64_t low = rsp > kRedZone ? rsp - kRedZone : 0;
  for (size_t i = 0; i < mappingCount_; ++i) {
    const Mapping& m = mappings_[i];
    // The kernel lists mappings by rising address, so the first readable one that ends above low
    // either holds it or is the nearest above.
    if (m.end <= low || !m.readable) continue;
    const uint64_t from = m.start > low ? m.start : low;
    if (m.start > low && m.start - low > kMaxStackBytes) return;  // nothing near
    uint64_t to = m.end;
    if (to - from > kMaxStackBytes) to = from + kMaxStackBytes;
    *start = from;
    *size = to - from;
    return;
  }
}

bool MinidumpWriter::Write(int fd, const CrashDumpInput& in) {
  if (!arena_ || in.threadCount == 0 || in.crashingThread >= in.threadCount) return false;
  // Failure is not fatal: without mappings there are no modules or stack windows, but registers
  // and exception are still written.
  ReadMaps();
  FindModules();
  const size_t threads = in.threadCount < kMaxThreads ? in.threadCount : kMaxThreads;

  // --- layout ---
  constexpr uint32_t kStreams = 7;
  // From here rva is the next free file position, and each part starts at a multiple of 8. The
  // header ends at 32, seven directory entries take 84 bytes to 116, so the system record starts
  // at 120 and its string at 176.
  size_t rva = sizeof(mdmp::Header);
  const size_t dirRva = rva;
  rva = Align(rva + kStreams * sizeof(mdmp::Directory));
  const size_t sysRva = rva;
  rva = Align(rva + sizeof(mdmp::SystemInfo));
  const size_t csdLen = std::strlen(csdVersion_);
  const size_t csdUnits = Utf16Units(csdVersion_, csdLen, nullptr);
  const size_t csdRva = rva;
  // A string takes 4 bytes of length, 2 per unit and 2 for the terminator: 10 units need 26 bytes.
  rva = Align(rva + 4 + csdUnits * 2 + 2);
  const size_t miscRva = rva;
  rva = Align(rva + sizeof(mdmp::MiscInfo));
  const size_t excRva = rva;
  rva = Align(rva + sizeof(mdmp::ExceptionStream));
  const size_t threadListRva = rva;
  const size_t threadListSize = 4 + threads * sizeof(mdmp::Thread);
  rva = Align(rva + threadListSize);
  const size_t moduleListRva = rva;
  const size_t moduleListSize = 4 + moduleCount_ * sizeof(mdmp::Module);
  rva = Align(rva + moduleListSize);
  size_t stacks = 0;
  // Windows are counted first because the memory list's size, and so every later position, depends
  // on them. The later passes repeat the same StackWindow call and must get the same answers.
  for (size_t i = 0; i < threads; ++i) {
    uint64_t s, n;
    StackWindow(in.threads[i].valid ? in.threads[i].gregs[REG_RSP] : 0, &s, &n);
    if (n > 0) ++stacks;
  }
  const size_t memoryListRva = rva;
  const size_t memoryListSize = 4 + stacks * sizeof(mdmp::MemoryDescriptor);
  rva = Align(rva + memoryListSize);
  const size_t mapsRva = rva;
  rva = Align(rva + mapsLen_);
  const size_t contextRva = rva;
  // A context is 1232 bytes, a multiple of 8, so the records lie end to end and the one for thread
  // i starts at contextRva + i * 1232.
  rva += threads * sizeof(mdmp::ContextAmd64);
  const size_t namesRva = rva;
  for (size_t i = 0; i < moduleCount_; ++i) {
    rva = Align(rva + 4 + Utf16Units(maps_ + modules_[i].pathOffset, modules_[i].pathLen, nullptr) * 2 + 2);
  }
  const size_t cvRva = rva;
  for (size_t i = 0; i < moduleCount_; ++i) rva = Align(rva + 4 + modules_[i].buildIdLen);
  const size_t stackRva = rva;
  // File positions are 32-bit, so room for the largest possible set of stack windows must remain
  // below 4 GiB.
  if (rva > 0xFFFFFFFFu - MinidumpWriter::kMaxThreads * kMaxStackBytes) return false;

  Out out{fd, outBuffer_};

  mdmp::Header header{};
  header.signature = mdmp::kSignature;
  header.version = mdmp::kVersion;
  header.numberOfStreams = kStreams;
  header.streamDirectoryRva = static_cast<uint32_t>(dirRva);
  header.timeDateStamp = static_cast<uint32_t>(time(nullptr));
  out.Put(&header, sizeof header);

  const mdmp::Directory dir[kStreams] = {
      {mdmp::kSystemInfoStream, {sizeof(mdmp::SystemInfo), static_cast<uint32_t>(sysRva)}},
      {mdmp::kMiscInfoStream, {sizeof(mdmp::MiscInfo), static_cast<uint32_t>(miscRva)}},
      {mdmp::kExceptionStream, {sizeof(mdmp::ExceptionStream), static_cast<uint32_t>(excRva)}},
      {mdmp::kThreadListStream, {static_cast<uint32_t>(threadListSize), static_cast<uint32_t>(threadListRva)}},
      {mdmp::kModuleListStream, {static_cast<uint32_t>(moduleListSize), static_cast<uint32_t>(moduleListRva)}},
      {mdmp::kMemoryListStream, {static_cast<uint32_t>(memoryListSize), static_cast<uint32_t>(memoryListRva)}},
      {mdmp::kLinuxMapsStream, {static_cast<uint32_t>(mapsLen_), static_cast<uint32_t>(mapsRva)}},
  };
  out.Put(dir, sizeof dir);

  out.PadTo(sysRva);
  mdmp::SystemInfo sys{};
  sys.processorArchitecture = mdmp::kArchitectureAmd64;
  // For a version word of 0x000906EA the level is 6 and the revision 0x06EA.
  sys.processorLevel = static_cast<uint16_t>((cpuVersion_ >> 8) & 0xF);
  sys.processorRevision = static_cast<uint16_t>(cpuVersion_ & 0xFFFF);
  sys.numberOfProcessors = processors_;
  sys.majorVersion = kernelMajor_;
  sys.minorVersion = kernelMinor_;
  sys.buildNumber = kernelPatch_;
  sys.platformId = mdmp::kPlatformLinux;
  sys.csdVersionRva = static_cast<uint32_t>(csdRva);
  std::memcpy(sys.vendorId, cpuVendor_, sizeof sys.vendorId);
  sys.versionInformation = cpuVersion_;
  sys.featureInformation = cpuFeatures_;
  out.Put(&sys, sizeof sys);

  // A string: its length in bytes (without the terminator), the UTF-16
  // units, a terminator. Units go through a small buffer.
  auto putString = [&out](const char* s, size_t len) {
    const uint32_t bytes = static_cast<uint32_t>(Utf16Units(s, len, nullptr) * 2);
    out.Put(&bytes, 4);
    // UTF-8 yields at most one unit per byte, so a piece of up to 60 bytes fits.
    uint16_t units[128];
    size_t i = 0;
    while (i < len) {
      // Cut the text at a code point boundary so each piece converts alone.
      size_t piece = len - i < 60 ? len - i : 60;
      while (i + piece < len && (static_cast<unsigned char>(s[i + piece]) & 0xC0) == 0x80) --piece;
      const size_t n = Utf16Units(s + i, piece, units);
      out.Put(units, n * 2);
      i += piece;
    }
    const uint16_t nul = 0;
    out.Put(&nul, 2);
  };

  out.PadTo(csdRva);
  putString(csdVersion_, csdLen);

  out.PadTo(miscRva);
  mdmp::MiscInfo misc{};
  misc.sizeOfInfo = sizeof misc;
  misc.flags1 = mdmp::kMiscProcessId;
  misc.processId = static_cast<uint32_t>(getpid());
  out.Put(&misc, sizeof misc);

  out.PadTo(excRva);
  mdmp::ExceptionStream exc{};
  const ThreadRegisters& crashing = in.threads[in.crashingThread];
  exc.threadId = static_cast<uint32_t>(crashing.tid);
  // The signal number goes in as it is, 11 for SIGSEGV, not the Windows code that CrashHandler can
  // derive from it.
  exc.exceptionRecord.exceptionCode = static_cast<uint32_t>(in.signal);
  exc.exceptionRecord.exceptionFlags = static_cast<uint32_t>(in.signalCode);
  exc.exceptionRecord.exceptionAddress = crashing.gregs[REG_RIP];
  exc.exceptionRecord.numberParameters = 1;
  exc.exceptionRecord.exceptionInformation[0] = in.faultAddress;
  // Points at the crashing thread's record in the shared context array; for index 2 that is 2464
  // bytes past contextRva.
  exc.threadContext = {sizeof(mdmp::ContextAmd64),
                       static_cast<uint32_t>(contextRva + in.crashingThread * sizeof(mdmp::ContextAmd64))};
  out.Put(&exc, sizeof exc);

  // Thread list, and the stack windows in the same order for the memory list.
  out.PadTo(threadListRva);
  const uint32_t threadCount = static_cast<uint32_t>(threads);
  out.Put(&threadCount, 4);
  size_t stackAt = stackRva;
  for (size_t i = 0; i < threads; ++i) {
    const ThreadRegisters& t = in.threads[i];
    mdmp::Thread th{};
    th.threadId = static_cast<uint32_t>(t.tid);
    uint64_t s, n;
    StackWindow(t.valid ? t.gregs[REG_RSP] : 0, &s, &n);
    th.stack.startOfMemoryRange = s;
    // A thread without a window keeps a zero size and position but still has its entry in the
    // list.
    th.stack.memory = {static_cast<uint32_t>(n), n ? static_cast<uint32_t>(stackAt) : 0};
    // Windows follow each other without padding, just as they are written at the end.
    stackAt += n;
    th.threadContext = {sizeof(mdmp::ContextAmd64), static_cast<uint32_t>(contextRva + i * sizeof(mdmp::ContextAmd64))};
    out.Put(&th, sizeof th);
  }

  out.PadTo(moduleListRva);
  const uint32_t moduleCount = static_cast<uint32_t>(moduleCount_);
  out.Put(&moduleCount, 4);
  size_t nameAt = namesRva;
  size_t cvAt = cvRva;
  for (size_t i = 0; i < moduleCount_; ++i) {
    const ModuleInfo& m = modules_[i];
    mdmp::Module mod{};
    mod.baseOfImage = m.base;
    mod.sizeOfImage = static_cast<uint32_t>(m.end - m.base);
    mod.moduleNameRva = static_cast<uint32_t>(nameAt);
    mod.versionInfo.signature = mdmp::kFixedFileInfoSignature;
    mod.versionInfo.strucVersion = 0x00010000;
    // The record is the 4-byte signature and the id: 24 bytes for a 20-byte id, and only 4 when
    // none was found.
    mod.cvRecord = {4 + m.buildIdLen, static_cast<uint32_t>(cvAt)};
    out.Put(&mod, sizeof mod);
    nameAt = Align(nameAt + 4 + Utf16Units(maps_ + m.pathOffset, m.pathLen, nullptr) * 2 + 2);
    cvAt = Align(cvAt + 4 + m.buildIdLen);
  }

  out.PadTo(memoryListRva);
  const uint32_t stackCount = static_cast<uint32_t>(stacks);
  out.Put(&stackCount, 4);
  stackAt = stackRva;
  for (size_t i = 0; i < threads; ++i) {
    uint64_t s, n;
    StackWindow(in.threads[i].valid ? in.threads[i].gregs[REG_RSP] : 0, &s, &n);
    // Skips the same threads as the counting pass, so the number of entries equals the count just
    // written.
    if (n == 0) continue;
    const mdmp::MemoryDescriptor d{s, {static_cast<uint32_t>(n), static_cast<uint32_t>(stackAt)}};
    out.Put(&d, sizeof d);
    stackAt += n;
  }

  out.PadTo(mapsRva);
  out.Put(maps_, mapsLen_);

  out.PadTo(contextRva);
  for (size_t i = 0; i < threads; ++i) {
    mdmp::ContextAmd64 c;
    FillContext(in.threads[i], &c);
    out.Put(&c, sizeof c);
  }

  out.PadTo(namesRva);
  for (size_t i = 0; i < moduleCount_; ++i) {
    // Repeats the rounding that the layout applied after each name; without it the positions in
    // the module list would drift.
    out.PadTo(Align(out.offset));
    putString(maps_ + modules_[i].pathOffset, modules_[i].pathLen);
  }
  out.PadTo(cvRva);
  for (size_t i = 0; i < moduleCount_; ++i) {
    out.PadTo(Align(out.offset));
    const uint32_t sig = mdmp::kCodeViewElf;
    out.Put(&sig, 4);
    out.Put(modules_[i].buildId, modules_[i].buildIdLen);
  }

  out.PadTo(stackRva);
  // The stacks come last, in thread order, so a failure while copying them leaves the parts before
  // them in the file.
  for (size_t i = 0; i < threads; ++i) {
    uint64_t s, n;
    StackWindow(in.threads[i].valid ? in.threads[i].gregs[REG_RSP] : 0, &s, &n);
    if (n > 0) out.Memory(s, static_cast<size_t>(n));
  }
  // When there was no stack to copy, the last buffered parts are still waiting here.
  out.Flush();
  return out.ok;
}

}  // namespace qel
