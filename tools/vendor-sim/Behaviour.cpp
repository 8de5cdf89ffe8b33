/*
 * Turns scenario JSON into behaviours and rules, picks the ones that apply to a request, and plays
 * them out on the connection. ParseRule builds on ParseBehaviour; RuleSet::Resolve filters with
 * Rule::Matches and merges with Overlay into one Behaviour. That result first goes through
 * ApplyBehaviour, and only when this returns false do SendBody or SendChunkedBody have a place,
 * after the head. The outcome is left in the Exchange: complete, cut, keep_open and bytes_sent.
 * The "times" counters are the only state that lasts from one request to the next.
 */
#include "tools/vendor-sim/Behaviour.h"

#include <unistd.h>

#include <algorithm>

namespace vsim {
namespace {

// ParseBehaviour rejects keys outside this set, so a new key needs an entry here, a read there,
// and a Take line in Overlay to survive Resolve.
const std::set<std::string> kBehaviourKeys = {"status",    "reason",   "size",         "ranges",        "delay_ms",
                                              "cut_after", "cut_mode", "stall_after",  "stall_ms",      "rate",
                                              "redirect",  "fault",    "content_type", "last_modified", "headers",
                                              "content_length", "serve_file", "etag", "range_cap", "chunked"};
const std::set<std::string> kRuleKeys = {"address", "path", "method", "tls", "times"};

// An unset optional leaves the lower value alone, while an explicit false or 0 counts as set:
// "ranges": false laid over true gives false.
template <typename T>
void Take(std::optional<T>& to, const std::optional<T>& from) {
  if (from) to = from;
}

// Accepted values start at 0, so a v still at -1 means nothing was read and *out stays unset. That
// keeps "size": 0 distinct from no "size" at all. The upper bound is 2^50.
bool ReadCount(const cJSON* obj, const char* key, std::optional<uint64_t>* out, std::string* error) {
  int64_t v = -1;
  if (!ReadInt(obj, key, 0, int64_t{1} << 50, &v, error)) return false;
  if (v >= 0) *out = static_cast<uint64_t>(v);
  return true;
}

// Works like ReadCount, with a ceiling of one day (86,400,000 ms).
bool ReadMs(const cJSON* obj, const char* key, std::optional<int64_t>* out, std::string* error) {
  int64_t v = -1;
  if (!ReadInt(obj, key, 0, int64_t{24} * 3600 * 1000, &v, error)) return false;
  if (v >= 0) *out = v;
  return true;
}

// An absent key succeeds and leaves *out unset, whereas "" is stored as a set, empty text; for
// "reason" the two differ on the wire.
bool ReadText(const cJSON* obj, const char* key, std::optional<std::string>* out, std::string* error) {
  if (!cJSON_GetObjectItemCaseSensitive(obj, key)) return true;
  std::string v;
  if (!ReadString(obj, key, &v, error)) return false;
  // Several of these texts end up in the status line or a header line, where a line break would
  // start a new line and corrupt the head.
  if (v.find_first_of("\r\n") != std::string::npos) {
    *error = std::string("\"") + key + "\" must not hold line breaks";
    return false;
  }
  *out = v;
  return true;
}

// The search resumes behind the inserted text, so a replacement that itself contains `from` cannot
// loop forever. `from` must not be empty.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

}  // namespace

void Behaviour::Overlay(const Behaviour& top) {
  Take(status, top.status);
  Take(reason, top.reason);
  Take(size, top.size);
  Take(ranges, top.ranges);
  Take(delay_ms, top.delay_ms);
  Take(cut_after, top.cut_after);
  Take(cut_reset, top.cut_reset);
  Take(stall_after, top.stall_after);
  Take(stall_ms, top.stall_ms);
  Take(rate, top.rate);
  Take(redirect, top.redirect);
  Take(fault, top.fault);
  Take(content_type, top.content_type);
  Take(last_modified, top.last_modified);
  Take(content_length, top.content_length);
  Take(serve_file, top.serve_file);
  Take(etag, top.etag);
  Take(range_cap, top.range_cap);
  Take(chunked, top.chunked);
  // Appending does not remove duplicates: a header name given by two matching rules is sent twice,
  // in rule order.
  headers.insert(headers.end(), top.headers.begin(), top.headers.end());
}

// Everything is gathered in a local Behaviour and moved to *b at the very end, so a failed parse
// leaves *b as it was.
bool ParseBehaviour(const cJSON* obj, const std::set<std::string>& other_keys, Behaviour* b, std::string* error) {
  if (!cJSON_IsObject(obj)) {
    *error = "a behaviour must be an object";
    return false;
  }
  for (const cJSON* item = obj->child; item; item = item->next) {
    if (!kBehaviourKeys.count(item->string) && !other_keys.count(item->string)) {
      *error = std::string("unknown key \"") + item->string + "\"";
      return false;
    }
  }
  Behaviour out;
  int64_t status = -1;
  if (!ReadInt(obj, "status", 100, 999, &status, error)) return false;
  if (status >= 0) out.status = static_cast<int>(status);
  if (!ReadText(obj, "reason", &out.reason, error) || !ReadCount(obj, "size", &out.size, error) ||
      !ReadMs(obj, "delay_ms", &out.delay_ms, error) || !ReadCount(obj, "cut_after", &out.cut_after, error) ||
      !ReadCount(obj, "stall_after", &out.stall_after, error) || !ReadMs(obj, "stall_ms", &out.stall_ms, error) ||
      !ReadCount(obj, "rate", &out.rate, error) || !ReadText(obj, "redirect", &out.redirect, error) ||
      !ReadText(obj, "fault", &out.fault, error) || !ReadText(obj, "content_type", &out.content_type, error) ||
      !ReadText(obj, "last_modified", &out.last_modified, error) ||
      !ReadText(obj, "serve_file", &out.serve_file, error) || !ReadText(obj, "etag", &out.etag, error) ||
      !ReadCount(obj, "range_cap", &out.range_cap, error) || !ReadCount(obj, "chunked", &out.chunked, error)) {
    return false;
  }
  // Testing for presence first keeps an absent key unset; storing the default true instead would
  // override an earlier rule's false in Overlay.
  if (cJSON_GetObjectItemCaseSensitive(obj, "content_length")) {
    bool with_length = true;
    if (!ReadBool(obj, "content_length", &with_length, error)) return false;
    out.content_length = with_length;
  }
  if (cJSON_GetObjectItemCaseSensitive(obj, "ranges")) {
    bool ranges = true;
    if (!ReadBool(obj, "ranges", &ranges, error)) return false;
    out.ranges = ranges;
  }
  std::optional<std::string> cut_mode;
  if (!ReadText(obj, "cut_mode", &cut_mode, error)) return false;
  // The text is kept as the flag cut_reset. Without "cut_mode" the flag stays unset, so a lower
  // rule's choice survives, and the senders fall back to a plain close.
  if (cut_mode) {
    if (*cut_mode != "close" && *cut_mode != "reset") {
      *error = "\"cut_mode\" must be \"close\" or \"reset\"";
      return false;
    }
    out.cut_reset = *cut_mode == "reset";
  }
  if (out.fault && *out.fault != "close" && *out.fault != "reset" && *out.fault != "garbage") {
    *error = "\"fault\" must be \"close\", \"reset\" or \"garbage\"";
    return false;
  }
  if (const cJSON* headers = cJSON_GetObjectItemCaseSensitive(obj, "headers")) {
    bool ok = cJSON_IsObject(headers);
    // A value that is not an object skips the loop with ok false and gets the same error as a bad
    // entry. Names may not hold a colon, space or line break, since each would break the header
    // line.
    for (const cJSON* h = ok ? headers->child : nullptr; h && ok; h = h->next) {
      std::string name = h->string;
      ok = cJSON_IsString(h) && !name.empty() && name.find_first_of(":\r\n ") == std::string::npos &&
           std::string(h->valuestring).find_first_of("\r\n") == std::string::npos;
      if (ok) out.headers.emplace_back(name, h->valuestring);
    }
    if (!ok) {
      *error = "\"headers\" must map header names to one-line texts";
      return false;
    }
  }
  *b = std::move(out);
  return true;
}

// The rule keys join the allowed set because both kinds of key sit in one JSON object. An address,
// path or method left empty places no condition in Matches, and times left at -1 sets no limit.
bool ParseRule(const cJSON* obj, const std::set<std::string>& other_keys, Rule* rule, std::string* error) {
  std::set<std::string> allowed = other_keys;
  allowed.insert(kRuleKeys.begin(), kRuleKeys.end());
  Rule out;
  if (!ParseBehaviour(obj, allowed, &out.behaviour, error) || !ReadString(obj, "address", &out.address, error) ||
      !ReadString(obj, "path", &out.path, error) || !ReadString(obj, "method", &out.method, error) ||
      !ReadInt(obj, "times", 0, int64_t{1} << 40, &out.times, error)) {
    return false;
  }
  if (cJSON_GetObjectItemCaseSensitive(obj, "tls")) {
    bool tls = false;
    if (!ReadBool(obj, "tls", &tls, error)) return false;
    out.tls = tls;
  }
  *rule = std::move(out);
  return true;
}

bool Rule::Matches(const HttpRequest& req, const Endpoint& ep) const {
  if (!address.empty() && address != ep.address) return false;
  if (!path.empty()) {
    if (path.back() == '*') {
      if (req.path.compare(0, path.size() - 1, path, 0, path.size() - 1) != 0) return false;
    } else if (path != req.path) {
      return false;
    }
  }
  if (!method.empty() && !EqualsNoCase(method, req.method)) return false;
  if (tls && *tls != ep.tls) return false;
  return true;
}

// Later rules win field by field. Although const, each call uses up "times", so call it once per
// request; a second call would count the request twice.
Behaviour RuleSet::Resolve(const HttpRequest& req, const Endpoint& ep) const {
  Behaviour out;
  for (const Rule& rule : rules_) {
    if (!rule.Matches(req, ep)) continue;
    // fetch_add returns the count before this request: with times 2 the first two matches see 0
    // and 1 and apply, the third sees 2 and is skipped. The test follows Matches, so other
    // requests use up nothing. Copies of a rule share the counter.
    if (rule.times >= 0 && rule.used->fetch_add(1) >= rule.times) continue;
    out.Overlay(rule.behaviour);
  }
  return out;
}

bool MayKeepOpen(const Exchange& ex, const Behaviour& b) {
  // A cut or stall setting rules out reuse even when its offset lies past the end of the body.
  // Without Content-Length the close itself marks the end of the body.
  return ex.request.KeepAlive() && !b.cut_after && !b.stall_after && !b.fault && b.content_length.value_or(true);
}

// The order sets the precedence: delay, then fault, then redirect, then error status. A true
// result only means the exchange is over; ex.complete tells whether the answer went out in full.
bool ApplyBehaviour(Exchange& ex, const Behaviour& b, const PortTable& ports) {
  if (b.delay_ms && *b.delay_ms > 0 && !ex.conn.stop().Sleep(*b.delay_ms)) {
    ex.conn.Abort(false);
    return true;
  }
  if (b.fault) {
    if (*b.fault == "garbage") {
      // The length is passed explicitly and must equal the literal's 28 bytes; adjust it when the
      // text changes.
      ex.conn.WriteAll(std::string_view("\x16\x03\x01 this is not HTTP \x01\x02\x03\r\n\r\n", 28));
    }
    ex.conn.Abort(*b.fault == "reset");
    ex.cut = true;
    return true;
  }
  bool keep = MayKeepOpen(ex, b);
  HeaderList headers;
  if (b.content_type) headers.emplace_back("Content-Type", *b.content_type);
  if (b.redirect) {
    std::string location = *b.redirect;
    location = ReplaceAll(location, "{port}", std::to_string(ex.endpoint.port));
    location = ReplaceAll(location, "{address}", ex.endpoint.address);
    location = ReplaceAll(location, "{target}", ex.request.target);
    location = ports.Expand(location);
    headers.emplace_back("Location", location);
    // The explicit zero length lets a client on a kept connection see where this answer ends.
    headers.emplace_back("Content-Length", "0");
    headers.emplace_back("Connection", keep ? "keep-alive" : "close");
    headers.insert(headers.end(), b.headers.begin(), b.headers.end());
    if (ex.SendHead(b.status.value_or(302), headers, b.reason ? b.reason->c_str() : nullptr)) {
      ex.complete = true;
      ex.keep_open = keep;
    }
    return true;
  }
  // A 2xx status falls through to the false return, leaving the caller to put the code on its
  // normal answer.
  if (b.status && (*b.status < 200 || *b.status > 299)) {
    std::string body = "<html><body>status " + std::to_string(*b.status) + "</body></html>\n";
    if (!b.content_type) headers.emplace_back("Content-Type", "text/html");
    headers.emplace_back("Content-Length", std::to_string(body.size()));
    headers.emplace_back("Connection", keep ? "keep-alive" : "close");
    headers.insert(headers.end(), b.headers.begin(), b.headers.end());
    if (!ex.SendHead(*b.status, headers, b.reason ? b.reason->c_str() : nullptr)) return true;
    // HEAD requests and 1xx, 204 and 304 answers carry no body; bytes sent here would be read as
    // the start of the next answer.
    if (ex.request.method != "HEAD" && *b.status >= 200 && *b.status != 204 && *b.status != 304) {
      if (!ex.conn.WriteAll(body)) return true;
      ex.bytes_sent = body.size();
    }
    ex.complete = true;
    ex.keep_open = keep;
    return true;
  }
  return false;
}

void SendBody(Exchange& ex, const Behaviour& b, int fd, uint64_t file_size, uint64_t offset, uint64_t length) {
  uint64_t limit = length;
  enum { kWhole, kCut, kStall } end = kWhole;
  if (b.cut_after && *b.cut_after < limit) {
    limit = *b.cut_after;
    end = kCut;
  }
  // The smaller offset wins: for a length of 1000 with cut_after 600 and stall_after 400, it
  // stalls after 400. If both are equal the cut stands, because the comparison is strict.
  if (b.stall_after && *b.stall_after < limit) {
    limit = *b.stall_after;
    end = kStall;
  }
  uint64_t sent = ex.conn.SendFile(fd, file_size, offset, limit, b.rate.value_or(0));
  ex.bytes_sent = sent;
  // Falling short of the limit means the transfer itself failed, so neither complete nor cut is
  // set.
  if (sent < limit) {
    ex.conn.Abort(false);
    return;
  }
  if (end == kStall) {
    ex.conn.Hold(b.stall_ms.value_or(0));
    ex.conn.Abort(false);
    ex.cut = true;
  } else if (end == kCut) {
    ex.conn.Abort(b.cut_reset.value_or(false));
    ex.cut = true;
  } else {
    ex.complete = true;
    ex.keep_open = MayKeepOpen(ex, b);
  }
}

void SendChunkedBody(Exchange& ex, const Behaviour& b, int fd, uint64_t file_size, uint64_t offset,
                     uint64_t length) {
  uint64_t limit = length;
  bool cut = false, stall = false;
  if (b.cut_after && *b.cut_after < limit) {
    limit = *b.cut_after;
    cut = true;
  }
  if (b.stall_after && *b.stall_after < limit) {
    limit = *b.stall_after;
    stall = true;
    cut = false;
  }
  // At least 1, because a chunk size of 0 would never advance the loop.
  const uint64_t each = std::max<uint64_t>(1, b.chunked.value_or(4096));
  std::string data;
  uint64_t sent = 0;
  static const char kHex[] = "0123456789abcdef";
  while (sent < limit) {
    const uint64_t n = std::min(each, limit - sent);
    // The buffer starts as zeros and only the part inside the file is read over it. With a 10-byte
    // file, at 8 and n 4, two bytes come from the file and two stay zero.
    data.assign(n, '\0');
    const uint64_t at = offset + sent;
    if (at < file_size) {
      const uint64_t real = std::min(n, file_size - at);
      if (pread(fd, data.data(), real, static_cast<off_t>(at)) != static_cast<ssize_t>(real)) {
        ex.conn.Abort(false);
        return;
      }
    }
    std::string size;
    // Takes the lowest hex digit first and inserts at the front: 4096 becomes "1000". n is at
    // least 1 here, so the size is never empty and cannot be mistaken for the last chunk.
    for (uint64_t v = n; v > 0; v >>= 4) size.insert(size.begin(), kHex[v & 0xF]);
    if (!ex.conn.WriteAll(size + "\r\n") || !ex.conn.WriteAll(data) || !ex.conn.WriteAll("\r\n")) {
      ex.bytes_sent = sent;
      ex.conn.Abort(false);
      return;
    }
    sent += n;
    // Counts body bytes only, without the chunk framing.
    ex.bytes_sent = sent;
  }
  // After a stall or cut the last chunk is left out, so the client can tell that the body is
  // unfinished.
  if (stall) {
    ex.conn.Hold(b.stall_ms.value_or(0));
    ex.conn.Abort(false);
    ex.cut = true;
  } else if (cut) {
    ex.conn.Abort(b.cut_reset.value_or(false));
    ex.cut = true;
  } else if (ex.conn.WriteAll("0\r\n\r\n")) {
    ex.complete = true;
    ex.keep_open = MayKeepOpen(ex, b);
  } else {
    ex.conn.Abort(false);
  }
}

}  // namespace vsim
