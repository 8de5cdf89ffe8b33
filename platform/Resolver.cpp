/*
 * Resolves a host name through a chain in which the first source that yields an address ends the
 * search: literal, override file, then getaddrinfo. The file is read into a string and parsed
 * apart from the reading, so LookupHostsText also works on text from elsewhere. When the caller
 * passes a stop check, getaddrinfo moves to a detached thread and the two sides meet in a shared,
 * mutex-guarded record. No state outlives a call except such a record, which an abandoned thread
 * may still hold.
 */
#include "platform/Resolver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/base/Utf8.h"
#include "platform/base/Mutex.h"

namespace qel {
namespace {

constexpr size_t kMaxHostsFile = 1 << 20;  // a larger override file is not read

void AddUnique(std::vector<uint32_t>& out, uint32_t address) {
  if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
}

// '\r' counts as blank so that the last name on a line of a CRLF file still matches. '\n' is
// absent because lines are split before words.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Reads the override file; false when QEL_HOSTS is unset or unreadable.
bool ReadHostsFile(std::string* text) {
  const char* path = std::getenv("QEL_HOSTS");
  if (!path || !*path) return false;
  // O_NONBLOCK keeps the open from hanging when the path names a FIFO that has no writer.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text->append(buf, static_cast<size_t>(n));
    // An oversized file leaves the text empty but still returns true; ResolveIPv4 then finds no
    // match in it and goes on to the system resolver.
    if (text->size() > kMaxHostsFile) {
      text->clear();
      break;
    }
  }
  close(fd);
  return true;
}

// A system lookup that the caller may abandon: getaddrinfo runs on a thread
// of its own, which shares the record with the caller, so whichever ends
// last frees it. An abandoned lookup's thread ends when the resolver's own
// time-outs pass; it touches nothing but the record.
struct AsyncLookup {
  // The name and hints are copies, since the thread may still read them after the caller has
  // returned.
  std::string name;
  addrinfo hints {};
  qel::Mutex mu;
  std::condition_variable done;
  bool finished GUARDED_BY(mu) = false;
  int result GUARDED_BY(mu) = 0;
  addrinfo* list GUARDED_BY(mu) = nullptr;
  // Needs no lock: it runs when the last shared_ptr goes, so no other thread can reach the record.
  // The list is still set here only if the caller gave up before taking it.
  ~AsyncLookup() {
    if (list) freeaddrinfo(list);
  }
};

// StoppableLookup's result when stopped (getaddrinfo's codes are 0 or negative).
constexpr int kLookupStopped = 1;

// getaddrinfo's result code; kLookupStopped when stopped.
int StoppableLookup(const std::string& host, const addrinfo& hints, addrinfo** list,
                    const std::function<bool()>& shouldStop) {
  auto lookup = std::make_shared<AsyncLookup>();
  lookup->name = host;
  lookup->hints = hints;
  try {
    std::thread([lookup] {
      addrinfo* found = nullptr;
      const int e = getaddrinfo(lookup->name.c_str(), nullptr, &lookup->hints, &found);
      {
        // The result is stored under the mutex before the notify, so the waiter cannot see
        // finished as true with a stale result or list.
        qel::MutexLock lock(lookup->mu);
        lookup->result = e;
        lookup->list = found;
        lookup->finished = true;
      }
      lookup->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return getaddrinfo(host.c_str(), nullptr, &hints, list);  // no thread: wait in place
  }
  qel::MutexLock lock(lookup->mu);
  // A finished lookup wins over a stop request, because finished is tested first. shouldStop runs
  // with the record's mutex held, so a slow one also delays the thread that wants to store its
  // result.
  while (!lookup->finished) {
    if (shouldStop()) return kLookupStopped;
    lookup->done.wait_for(lock.Native(), std::chrono::milliseconds(20));
  }
  *list = lookup->list;
  // Ownership of the list passes to the caller, who must free it; clearing the pointer keeps the
  // destructor from freeing it a second time.
  lookup->list = nullptr;
  return lookup->result;
}

}  // namespace

std::string Ipv4ToText(uint32_t address) {
  in_addr a {};
  a.s_addr = address;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// inet_pton wants all four parts, so "127.1" is refused and would be looked up as a name. *address
// is untouched on failure.
bool ParseIpv4(const std::string& text, uint32_t* address) {
  in_addr a {};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *address = a.s_addr;
  return true;
}

std::vector<uint32_t> LookupHostsText(std::string_view text, std::string_view host) {
  std::vector<uint32_t> out;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // The last line may lack a newline; then the whole rest is consumed, which ends the loop.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);

    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && IsBlank(line[i])) ++i;
      size_t start = i;
      while (i < line.size() && !IsBlank(line[i])) ++i;
      if (i > start) words.push_back(line.substr(start, i - start));
    }
    if (words.size() < 2) continue;
    uint32_t address = 0;
    if (!ParseIpv4(std::string(words[0]), &address)) continue;
    for (size_t w = 1; w < words.size(); ++w) {
      if (EqualsIgnoreAsciiCase(words[w], host)) {
        AddUnique(out, address);
        // One line gives one address, so further names on it need no look.
        break;
      }
    }
  }
  return out;
}

std::vector<uint32_t> ResolveIPv4(const std::string& host) { return ResolveIPv4(host, nullptr, nullptr); }

std::vector<uint32_t> ResolveIPv4(const std::string& host, std::string* error, bool* unknown,
                                  const std::function<bool()>& shouldStop) {
  std::vector<uint32_t> out;
  if (error) error->clear();
  if (unknown) *unknown = false;
  // c_str() ends at the first NUL, so without this test a name with one inside would be resolved
  // as its leading part.
  if (host.empty() || host.find('\0') != std::string::npos) {
    if (error) *error = "invalid host name";
    if (unknown) *unknown = true;
    return out;
  }
  uint32_t literal = 0;
  if (ParseIpv4(host, &literal)) {
    out.push_back(literal);
    return out;
  }
  std::string hosts;
  if (ReadHostsFile(&hosts)) {
    out = LookupHostsText(hosts, host);
    if (!out.empty()) return out;
  }

  addrinfo hints {};
  hints.ai_family = AF_INET;
  // Without a socket type, getaddrinfo may list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int e = shouldStop ? StoppableLookup(host, hints, &list, shouldStop)
                           : getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (e == kLookupStopped) {
    if (error) *error = "stopped";
    return out;
  }
  if (e != 0) {
    if (error) *error = e == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(gai_strerror(e));
    // Only these codes count as a definite answer; others, such as EAI_AGAIN, leave *unknown false
    // so that a caller can tell a failure that may pass.
    if (unknown) *unknown = e == EAI_NONAME || e == EAI_NODATA || e == EAI_FAIL;
    return out;
  }
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(sockaddr_in)) continue;
    sockaddr_in sin {};
    // Copying avoids reading the generic sockaddr through a pointer of another type.
    std::memcpy(&sin, ai->ai_addr, sizeof sin);
    AddUnique(out, sin.sin_addr.s_addr);
  }
  freeaddrinfo(list);
  if (out.empty()) {
    if (error) *error = "no IPv4 address";
    if (unknown) *unknown = true;
  }
  return out;
}

}  // namespace qel
