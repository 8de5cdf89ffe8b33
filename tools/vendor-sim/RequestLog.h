// The requests the simulator served, for the tests to read back through the
// control channel: each record carries both the order in which its head
// arrived ("arrival") and the order in which its answer ended ("seq"); the
// list is kept in the latter. Thread-safe.
#pragma once

#include <cjson/cJSON.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vsim {

struct RequestRecord {
  uint64_t seq = 0;     // 1, 2, ... in the order the answers ended
  uint64_t arrival = 0; // 1, 2, ... in the order the request heads were read (NextArrival)
  double time = 0;      // seconds since 1970 when the request head was read
  std::string service;  // "cdn", ...
  std::string address;  // listen address that took the connection
  int port = 0;
  bool tls = false;
  std::string peer;  // "127.0.0.1:54321"
  std::string method, target, path, version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string head;         // raw request head
  std::string body;         // request body (at most kMaxRecordedBody bytes)
  uint64_t body_size = 0;   // full request body size
  int status = 0;           // status code sent, 0 when no status line went out
  uint64_t bytes_sent = 0;  // response body bytes sent
  bool cut = false;         // the simulator broke the answer off on purpose
  bool complete = false;    // the whole answer went out
};

inline constexpr size_t kMaxRecordedBody = 16 * 1024 * 1024;

class RequestLog {
 public:
  void Add(RequestRecord record);
  // The arrival number of a request whose head was just read.
  uint64_t NextArrival() { return next_arrival_.fetch_add(1) + 1; }
  void Clear();
  // Wakes every waiter for good (at shutdown).
  void Shutdown();
  // The records (of `service` only when not empty) as a JSON array, after
  // waiting up to timeout_ms for at least `wait_for` of them.
  std::string Json(size_t wait_for, int timeout_ms, const std::string& service);

 private:
  size_t CountLocked(const std::string& service) const;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RequestRecord> records_;  // guarded by mutex_
  uint64_t next_seq_ = 1;               // guarded by mutex_
  bool shutdown_ = false;               // guarded by mutex_
  std::atomic<uint64_t> next_arrival_{0};
};

// Appends `text` to a cJSON object as "key" when it is valid UTF-8, as
// "key_base64" otherwise. Used for bodies, which may be binary.
void AddTextOrBase64(cJSON* object, const char* key, const std::string& text);

}  // namespace vsim
