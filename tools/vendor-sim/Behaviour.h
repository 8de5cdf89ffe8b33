// Behaviour overrides and the rules that pick them per request, shared by the
// services: status codes, delays, redirects, dropped, stalled and slow answers.
//
// Behaviour keys (all optional):
//   "status": N          answer with this code (a 2xx code only replaces the
//                        code of a normal answer; others answer with a short page)
//   "reason": "text"     reason phrase; "" ends the status line after the code
//   "size": N            (CDN) length of the file as this rule serves it; past
//                        the real end the body is zeros
//   "ranges": false      (CDN) ignore Range: 200 with the whole body
//   "delay_ms": N        wait before the answer
//   "cut_after": N       close after N body bytes ("cut_mode": "reset" sends RST)
//   "stall_after": N     stop sending after N body bytes and keep the
//                        connection open for "stall_ms" (0: until the peer closes)
//   "rate": N            send the body at N bytes per second
//   "redirect": "url"    answer "status" (302 by default) with this Location,
//                        sent as written after the placeholders {port} (this
//                        listener's port), {address}, {target} and
//                        {<service>.<group>} (e.g. {cdn.http}) are replaced
//   "fault": "close"     close without a status line ("reset": with an RST;
//                        "garbage": bytes that are not HTTP, then close)
//   "content_type": "t"  Content-Type of the answer
//   "last_modified": "t" (CDN) Last-Modified value
//   "content_length": false  (CDN) no Content-Length: the body ends when the
//                        connection closes
//   "serve_file": "/p"   (CDN) send the bytes of the file at /p instead
//                        (an address that serves other content of the same size)
//   "etag": "t"          (CDN) ETag value; an If-Range that names neither it
//                        nor the Last-Modified value gets the whole file (200)
//   "range_cap": N       (CDN) a satisfiable range is served up to N bytes
//                        long (206 with the Content-Range of what is sent)
//   "chunked": N         (CDN) the body with Transfer-Encoding: chunked in
//                        chunks of N bytes, without Content-Length
//   "headers": {"N": "v"} extra header lines
//
// A rule adds match keys to a behaviour: "address" (listen address), "path"
// (decoded URL path; a trailing "*" matches a prefix), "method", "tls" (true
// or false) and "times" (applies to the first N matching requests only).
// Every matching rule is laid over the previous ones in order.
#pragma once

#include <cjson/cJSON.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/vendor-sim/Service.h"

namespace vsim {

struct Behaviour {
  std::optional<int> status;
  std::optional<std::string> reason;
  std::optional<uint64_t> size;
  std::optional<bool> ranges;
  std::optional<int64_t> delay_ms;
  std::optional<uint64_t> cut_after;
  std::optional<bool> cut_reset;
  std::optional<uint64_t> stall_after;
  std::optional<int64_t> stall_ms;
  std::optional<uint64_t> rate;
  std::optional<std::string> redirect;
  std::optional<std::string> fault;
  std::optional<std::string> content_type;
  std::optional<std::string> last_modified;
  std::optional<bool> content_length;
  std::optional<std::string> serve_file;
  std::optional<std::string> etag;
  std::optional<uint64_t> range_cap;
  std::optional<uint64_t> chunked;
  HeaderList headers;

  // Every field that `top` sets replaces this one's; headers are appended.
  void Overlay(const Behaviour& top);
};

// Reads the behaviour keys of `obj`. Keys in `other_keys` belong to the
// caller; any further key is an error (so typing mistakes show).
bool ParseBehaviour(const cJSON* obj, const std::set<std::string>& other_keys, Behaviour* b, std::string* error);

struct Rule {
  std::string address, path, method;
  std::optional<bool> tls;
  int64_t times = -1;  // -1: no limit
  std::shared_ptr<std::atomic<int64_t>> used = std::make_shared<std::atomic<int64_t>>(0);
  Behaviour behaviour;

  bool Matches(const HttpRequest& req, const Endpoint& ep) const;
};

// Reads one rule; keys in `other_keys` are allowed besides rule and behaviour keys.
bool ParseRule(const cJSON* obj, const std::set<std::string>& other_keys, Rule* rule, std::string* error);

// An ordered list of rules; immutable once built except for the "times" counters.
class RuleSet {
 public:
  void Add(Rule rule) { rules_.push_back(std::move(rule)); }
  // The overlay of every matching rule (counting the "times" of each).
  Behaviour Resolve(const HttpRequest& req, const Endpoint& ep) const;

 private:
  std::vector<Rule> rules_;
};

// Carries out the parts of `b` that come before a normal answer: the delay,
// a fault, a redirect, an error status. Returns true when that already ended
// the exchange (the caller sends nothing more), false when the service
// should now give its normal answer.
bool ApplyBehaviour(Exchange& ex, const Behaviour& b, const PortTable& ports);

// Sends `length` body bytes of a file from `offset` under the limits of `b`
// (cut, stall, rate) and ends the exchange accordingly. The head must be out.
void SendBody(Exchange& ex, const Behaviour& b, int fd, uint64_t file_size, uint64_t offset, uint64_t length);

// The same as SendBody for a body sent in chunks of b.chunked bytes, with
// the chunk framing and the last chunk (unless cut or stalled first).
void SendChunkedBody(Exchange& ex, const Behaviour& b, int fd, uint64_t file_size, uint64_t offset, uint64_t length);

// Whether the connection may carry another request after an answer under `b`.
bool MayKeepOpen(const Exchange& ex, const Behaviour& b);

}  // namespace vsim
