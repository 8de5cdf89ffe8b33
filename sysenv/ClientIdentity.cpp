/*
 * Keeps a persistent machine identifier and small install records in the registry, and answers
 * version and install queries from them. When no stored sign is found, 16 bytes are drawn from the
 * kernel, or hashed from many weaker sources, then expanded by a small generator and formatted as
 * text. Installed-product queries share one subkey scan. Apart from the registry, the only state
 * kept between calls is the fallback's atomic counter.
 */
#include "sysenv/ClientIdentity.h"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>

#include "app/log/CSimpleLog.h"
#include "platform/Registry.h"
#include "sysenv/PlatformProbes.h"

using qel::RegHive;
using qel::RegKey;
using qel::RegType;
using qel::RegView;

namespace {

constexpr const char* kSignValue = "ClientSign";
constexpr const char* kChannelKey = "Software\\YibCX\\";
constexpr const char* kKpxKey = "Software\\Tessaravine\\Tessaravine Muse Deck";
// Callers' buffers, in characters without the terminator.
constexpr size_t kShortText = 49;    // 100 bytes
constexpr size_t kInfoText = 254;    // 255 characters
constexpr size_t kPathText = 259;    // 260 characters

std::string SignKeyA(const std::string& brand) { return "Software\\" + brand + "\\" + brand + " Relay Kit\\"; }
std::string SignKeyB(const std::string& brand) { return "Software\\" + brand + "\\YIB\\"; }

// ---- client sign ---------------------------------------------------------

uint64_t Le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Two zero words would stay zero forever and yield only zeros, so the seed must have at least one
// bit set.
struct XorShift128Plus {
  uint64_t s0, s1;
  uint64_t Next() {
    uint64_t t = s0;
    const uint64_t u = s1;
    s0 = u;
    t ^= t << 23;
    s1 = t ^ u ^ (t >> 18) ^ (u >> 5);
    return s1 + u;
  }
};

// 16 bytes from the kernel's random source.
bool KernelRandom(uint8_t out[16]) {
  size_t got = 0;
  while (got < 16) {
    // getrandom may deliver fewer bytes than asked, so the loop continues from got; EINTR retries,
    // and other errors fall through to the device file.
    ssize_t n = getrandom(out + got, 16 - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got == 16) return true;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  got = 0;
  while (got < 16) {
    ssize_t n = read(fd, out + got, 16 - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fd);
  return got == 16;
}

// Each step, an xorshift or a multiplication by an odd constant, is reversible modulo 2^64, so
// different inputs never give the same output.
uint64_t Mix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Absorbs words into a 128-bit state; every word changes both halves.
struct Mixer {
  uint64_t a = 0x6a09e667f3bcc908ULL, b = 0xbb67ae8584caa73bULL;
  void Add(uint64_t w) {
    a = Mix64(a ^ w);
    // Uses the a just updated, which is how w reaches b; swapping the two lines would leave b one
    // word behind.
    b = Mix64(b + a + 0x9e3779b97f4a7c15ULL);
  }
  // Packs bytes into little-endian words, zero-padding the last, then adds the length so that
  // padding differs from data: 10 bytes make two words followed by 10, the same bytes plus a zero
  // end in 11.
  void AddBytes(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; i += 8) {
      uint64_t w = 0;
      for (size_t k = 0; k < 8 && i + k < n; ++k) w |= static_cast<uint64_t>(p[i + k]) << (8 * k);
      Add(w);
    }
    Add(n);
  }
  void AddFile(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[128];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n > 0) AddBytes(buf, static_cast<size_t>(n));
  }
};

bool ReadNonEmpty(const RegKey& key, const char* name, std::string* out, size_t maxCodePoints) {
  std::optional<std::string> v = key.GetString(name, maxCodePoints);
  if (!v || v->empty()) return false;
  *out = *v;
  return true;
}

// ---- installed product ---------------------------------------------------

// The search shared by IsProductInstalled and GetInstalledVersion.
bool FindInstalledProduct(const std::string& brand, int productId, std::string* version) {
  const std::string parentPath = "Software\\" + brand;
  RegKey parent = RegKey::Open(RegHive::LocalMachine, parentPath);
  if (!parent) return false;
  // A subkey that cannot be opened, has another PID or lacks InstallInfo is passed over and the
  // scan goes on; the first full match ends it.
  for (size_t index = 0;; ++index) {
    std::optional<std::string> name = parent.EnumSubKey(index);
    if (!name) break;
    RegKey product = RegKey::Open(RegHive::LocalMachine, parentPath + "\\" + *name);
    if (!product) continue;
    std::optional<qel::RegValue> pid = product.GetValue("PID");
    if (!pid || pid->type != RegType::Dword || pid->AsDword() != static_cast<uint32_t>(productId)) continue;
    std::string info;
    if (!ReadNonEmpty(product, "InstallInfo", &info, kInfoText)) continue;
    std::string found;
    // A missing Version still counts as installed and leaves *version untouched, which is why
    // callers pass in an empty string.
    if (ReadNonEmpty(product, "Version", &found, kInfoText)) *version = found;
    return true;
  }
  return false;
}

// One field of "%d.%d.%d.%d": optional white space and sign, then digits;
// false when there are no digits. Values beyond int are clamped.
bool ParseField(const char*& p, int* out) {
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  long long v = 0;
  while (std::isdigit(static_cast<unsigned char>(*p))) {
    // Stops accumulating once v passes INT_MAX, so v cannot overflow however many digits follow,
    // yet stays large enough for the clamp below: 99999999999 becomes 2147483647. The remaining
    // digits are still consumed, so the next separator is found.
    if (v < static_cast<long long>(INT_MAX) + 1) v = v * 10 + (*p - '0');
    ++p;
  }
  if (negative) v = -v;
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  *out = static_cast<int>(v);
  return true;
}

// Stops at the first field or separator that does not fit, leaving the rest 0: "2.5b.7" gives 2,
// 5, 0, 0, since 'b' is not a dot.
void ParseVersion(const std::string& text, int fields[4]) {
  const char* p = text.c_str();
  for (int i = 0; i < 4; ++i) {
    fields[i] = 0;
  }
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (*p != '.') return;
      ++p;
    }
    if (!ParseField(p, &fields[i])) return;
  }
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

}  // namespace

namespace qel {

// Formats 16 generated bytes through the template: x and y each take one nibble, other characters
// are copied. The 31 nibbles used leave the high half of the last byte unused.
std::string ClientSignFromState(const uint8_t state[16]) {
  XorShift128Plus gen{Le64(state), Le64(state + 8)};
  uint8_t bytes[16];
  for (int word = 0; word < 2; ++word) {
    uint64_t out = gen.Next();
    for (int i = 0; i < 8; ++i) bytes[word * 8 + i] = static_cast<uint8_t>(out >> (8 * i));
  }
  static const char kAlphabet[] = "0123456789abcdef";
  static const char kVariant[] = "89ab";
  static const char kTemplate[] = "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx";
  std::string sign = "{";
  size_t k = 0;
  for (const char* t = kTemplate; *t; ++t) {
    if (*t != 'x' && *t != 'y') {
      sign += *t;
      continue;
    }
    uint8_t byte = bytes[k / 2];
    // Low half first: byte 0x3a supplies a, then 3.
    uint8_t nibble = (k % 2 == 0) ? (byte & 0x0f) : (byte >> 4);
    // At y only two bits are kept, so nibble 0xe selects index 2 and prints a.
    sign += *t == 'x' ? kAlphabet[nibble] : kVariant[nibble & 3];
    ++k;
  }
  return sign + "G}";
}

void FallbackSignState(uint8_t state[16]) {
  static std::atomic<uint64_t> calls{0};
  Mixer m;
  // The counter separates calls that fall within the same clock tick of one process.
  m.Add(calls.fetch_add(1) + 1);
  for (clockid_t id : {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_BOOTTIME, CLOCK_PROCESS_CPUTIME_ID}) {
    struct timespec ts {};
    clock_gettime(id, &ts);
    m.Add(static_cast<uint64_t>(ts.tv_sec));
    m.Add(static_cast<uint64_t>(ts.tv_nsec));
  }
  m.Add(static_cast<uint64_t>(getpid()));
  m.Add(static_cast<uint64_t>(getppid()));
  m.Add(static_cast<uint64_t>(syscall(SYS_gettid)));
  m.Add(static_cast<uint64_t>(getuid()));
  // Addresses differ between runs (ASLR); the kernel's per-process random
  // bytes need no system call.
  int local = 0;
  auto heap = std::make_unique<int>(0);
  m.Add(reinterpret_cast<uintptr_t>(&local));
  m.Add(reinterpret_cast<uintptr_t>(heap.get()));
  m.Add(reinterpret_cast<uintptr_t>(&FallbackSignState));
  if (const auto* at = reinterpret_cast<const uint8_t*>(getauxval(AT_RANDOM))) m.AddBytes(at, 16);
  // What tells this machine and this boot from others.
  m.AddFile("/etc/machine-id");
  m.AddFile("/proc/sys/kernel/random/boot_id");
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) m.AddBytes(host, strlen(host));
  m.Add(0);  // one more round so the last input reaches both halves
  uint64_t a = m.a, b = m.b;
  if (a == 0 && b == 0) a = 1;
  for (int i = 0; i < 8; ++i) {
    state[i] = static_cast<uint8_t>(a >> (8 * i));
    state[8 + i] = static_cast<uint8_t>(b >> (8 * i));
  }
}

}  // namespace qel

std::string MakeClientSign() {
  uint8_t state[16] = {};
  if (!KernelRandom(state)) {
    QLOG_WARN("client sign: no kernel random source (%s); mixing other entropy.", strerror(errno));
    qel::FallbackSignState(state);
  }
  return qel::ClientSignFromState(state);
}

std::string ReadClientSign(const std::string& brand) {
  struct Place {
    RegHive hive;
    std::string path;
    RegView view;
  };
  const Place places[] = {
      {RegHive::CurrentUser, SignKeyA(brand), RegView::Default},
      {RegHive::LocalMachine, SignKeyA(brand), qel::Wow64View()},
      {RegHive::LocalMachine, SignKeyB(brand), qel::Wow64View()},
  };
  // Order is precedence: a per-user value hides both machine-wide ones. Create rather than Open
  // means that even a lookup can add empty keys.
  for (const Place& place : places) {
    RegKey key = RegKey::Create(place.hive, place.path, place.view);
    if (!key) continue;
    std::optional<std::string> sign = key.GetString(kSignValue, kShortText);
    if (sign && !sign->empty()) return *sign;
  }
  return "";
}

std::string GetClientSign(const std::string& brand) {
  std::string sign = ReadClientSign(brand);
  if (!sign.empty()) return sign;
  sign = MakeClientSign();
  // Failed writes are skipped and the new sign is returned regardless; if neither key takes it,
  // the next call makes a different one. A sign found earlier is returned without being copied to
  // the other places.
  for (const std::string& path : {SignKeyA(brand), SignKeyB(brand)}) {
    RegKey key = RegKey::Create(RegHive::LocalMachine, path, qel::Wow64View());
    if (key) key.SetString(kSignValue, sign);
  }
  return sign;
}

void WriteChannelRecord(const std::string& productId, const std::string& appId, const std::string& channel) {
  RegKey key = RegKey::Create(RegHive::LocalMachine, kChannelKey, qel::Wow64View());
  if (!key) return;
  // Presence, not content, is tested, so the first channel stays the default: starting from no
  // record, writing "a" then "b" for one appId leaves default "a" and the named value "b".
  if (!key.GetValue("")) key.SetString("", channel);
  key.SetString(appId.empty() ? productId : appId, channel);
}

std::string ReadDefaultChannel() {
  RegKey key = RegKey::Create(RegHive::LocalMachine, kChannelKey, qel::Wow64View());
  if (!key) return "";
  return key.GetString("", kShortText).value_or("");
}

bool IsProductInstalled(const std::string& brand, int productId) {
  std::string version;
  return FindInstalledProduct(brand, productId, &version);
}

std::string GetInstalledVersion(const std::string& brand, int productId) {
  std::string version;
  FindInstalledProduct(brand, productId, &version);
  return version;
}

// Fields compare as numbers from left to right, so 1.10 is newer than 1.9, and 1.2 equals 1.2.0.0.
int CompareVersion(const std::string& a, const std::string& b) {
  int va[4], vb[4];
  ParseVersion(a, va);
  ParseVersion(b, vb);
  for (int i = 0; i < 4; ++i) {
    if (va[i] != vb[i]) return va[i] > vb[i] ? 1 : -1;
  }
  return 0;
}

std::string GetKpxInstallName() {
  std::string name;
  for (RegView view : {RegView::View64, RegView::View32}) {
    RegKey key = RegKey::Create(RegHive::LocalMachine, kKpxKey, view);
    if (!key) continue;
    // Once the second key opens, its answer replaces the first, even when it has no InstallName.
    // With no existing file in either view a stale name can still be returned, so callers must
    // check the path.
    name.clear();
    std::optional<std::string> v = key.GetString("InstallName", kPathText);
    if (v) name = *v;
    if (v && PathExists(name)) break;
  }
  return name;
}

bool IsKpxInstalled() { return PathExists(GetKpxInstallName()); }
