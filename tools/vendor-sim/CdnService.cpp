// The download CDN: the scenario's files over HTTP and HTTPS on several
// loopback addresses that share one host name, each address with its own
// behaviour.
//
// Scenario section "cdn" (every key optional):
//   "names":     ["cdn.qel.test"]     host names written to the hosts file
//   "addresses": ["127.0.0.2", {"address": "127.0.0.3", <behaviour>},
//                 {"address": "127.0.0.4", "refuse": true}, ...]
//                listen addresses (default 127.0.0.2); an object adds a
//                behaviour for that address; "refuse" keeps the address in
//                the hosts file without listening on it
//   "port":      0                    HTTP port on every address (0: any free one)
//   "tls_port":  0                    HTTPS port (0: any free one; -1: no HTTPS)
//   "default":   {<behaviour>}        applies to every request
//   "rules":     [{<rule>}, ...]      laid over "default" and the address behaviours
// Behaviours and rules: see Behaviour.h. GET and HEAD answer 200 with the
// whole file, or 206 with Content-Range for one satisfiable "bytes=" range,
// 416 for an unsatisfiable one; Accept-Ranges: bytes unless "ranges" is false.
// An If-Range that names neither the ETag nor the Last-Modified value makes
// the answer the whole file (200).
// At run time only the behaviours change (names, ports, listen addresses
// and "refuse" keep their start-up values).
#include <memory>
#include <mutex>
#include <set>

#include "tools/vendor-sim/Behaviour.h"
#include "tools/vendor-sim/FileStore.h"
#include "tools/vendor-sim/Service.h"

namespace vsim {
namespace {

// Stands in when a behaviour sets no last_modified; a fixed text lets a client send it back in
// If-Range on a later request and still match.
constexpr const char* kDefaultLastModified = "Mon, 01 Jan 2024 00:00:00 GMT";

// The start-up half of the section. Everything else in it ends up in the RuleSet, which may be
// replaced while the service runs.
struct CdnListen {
  std::vector<std::string> names{"cdn.qel.test"};
  std::vector<std::string> addresses;  // every address, refused ones included
  std::set<std::string> refused;
  int port = 0;
  int tls_port = 0;  // -1: none
};

// Builds into the local l and set and moves them out only at the end, so a failure leaves *listen
// and *rules as they were. Rules are added in the order default, address entries, rules, the same
// order in which they are laid over one another; keep it.
bool ParseCdn(const cJSON* section, CdnListen* listen, RuleSet* rules, std::string* error) {
  if (!cJSON_IsObject(section)) {
    *error = "cdn: the section must be an object";
    return false;
  }
  // Rejecting unknown keys turns a misspelt option into an error instead of a silently missing
  // behaviour.
  static const std::set<std::string> keys = {"names", "addresses", "port", "tls_port", "default", "rules"};
  for (const cJSON* item = section->child; item; item = item->next) {
    if (!keys.count(item->string)) {
      *error = std::string("cdn: unknown key \"") + item->string + "\"";
      return false;
    }
  }
  CdnListen l;
  int64_t port = 0, tls_port = 0;
  if (!ReadStringList(section, "names", &l.names, error) || !ReadInt(section, "port", 0, 65535, &port, error) ||
      !ReadInt(section, "tls_port", -1, 65535, &tls_port, error)) {
    *error = "cdn: " + *error;
    return false;
  }
  l.port = static_cast<int>(port);
  l.tls_port = static_cast<int>(tls_port);

  RuleSet set;
  if (const cJSON* def = cJSON_GetObjectItemCaseSensitive(section, "default")) {
    Rule rule;
    if (!ParseBehaviour(def, {}, &rule.behaviour, error)) {
      *error = "cdn.default: " + *error;
      return false;
    }
    set.Add(std::move(rule));
  }
  const cJSON* addresses = cJSON_GetObjectItemCaseSensitive(section, "addresses");
  if (addresses && !cJSON_IsArray(addresses)) {
    *error = "cdn: \"addresses\" must be a list";
    return false;
  }
  // A missing list skips this loop and gets the default address below. An empty list is not
  // missing: it yields no address at all, and so no listener.
  for (const cJSON* a = addresses ? addresses->child : nullptr; a; a = a->next) {
    std::string address;
    if (cJSON_IsString(a)) {
      address = a->valuestring;
    } else {
      Rule rule;
      bool refuse = false;
      // The fallback message is for an entry that is neither text nor object: no reader has run
      // for it, so *error is still empty if the caller passed it in empty.
      if (!cJSON_IsObject(a) || !ParseBehaviour(a, {"address", "refuse"}, &rule.behaviour, error) ||
          !ReadString(a, "address", &address, error) || !ReadBool(a, "refuse", &refuse, error)) {
        *error = "cdn.addresses: " + (error->empty() ? std::string("entries are texts or objects") : *error);
        return false;
      }
      rule.address = address;
      // Added before the address is checked, which does no harm because set is local and dropped
      // on any failure.
      set.Add(std::move(rule));
      // A refused address also goes into l.addresses below; the two collections together let
      // HostEntries name it and Listeners leave it out.
      if (refuse) l.refused.insert(address);
    }
    if (!IsLoopbackAddress(address)) {
      *error = "cdn.addresses: \"" + address + "\" is not an IPv4 address in 127.0.0.0/8";
      return false;
    }
    // A repeated address would otherwise be handed out twice by Listeners and HostEntries. The
    // comparison is on the text as written.
    for (const std::string& known : l.addresses) {
      if (known == address) {
        *error = "cdn.addresses: \"" + address + "\" is listed twice";
        return false;
      }
    }
    l.addresses.push_back(address);
  }
  if (!addresses) l.addresses.push_back("127.0.0.2");
  if (const cJSON* list = cJSON_GetObjectItemCaseSensitive(section, "rules")) {
    if (!cJSON_IsArray(list)) {
      *error = "cdn: \"rules\" must be a list";
      return false;
    }
    for (const cJSON* r = list->child; r; r = r->next) {
      Rule rule;
      if (!ParseRule(r, {}, &rule, error)) {
        *error = "cdn.rules: " + *error;
        return false;
      }
      set.Add(std::move(rule));
    }
  }
  *listen = std::move(l);
  *rules = std::move(set);
  return true;
}

// Holds two kinds of state: listen_ and ctx_, set once by Configure and then read without a lock,
// and rules_, an immutable set that is swapped whole under mutex_.
class CdnService : public Service {
 public:
  std::string Name() const override { return "cdn"; }

  // Must finish before other threads use the service, since ctx_ and listen_ are written without
  // the lock.
  bool Configure(const cJSON* section, const SimContext& ctx, std::string* error) override {
    ctx_ = ctx;
    auto rules = std::make_shared<RuleSet>();
    if (!ParseCdn(section, &listen_, rules.get(), error)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    rules_ = std::move(rules);
    return true;
  }

  // The whole section must be valid, listen keys included, although their values are dropped with
  // ignored. On an error the previous rules stay in force. Parsing happens before the lock is
  // taken, so requests wait only for the pointer swap.
  bool Reconfigure(const cJSON* section, std::string* error) override {
    CdnListen ignored;
    auto rules = std::make_shared<RuleSet>();
    if (!ParseCdn(section, &ignored, rules.get(), error)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    rules_ = std::move(rules);
    return true;
  }

  std::vector<ListenSpec> Listeners() const override {
    std::vector<std::string> open;
    for (const std::string& a : listen_.addresses) {
      if (!listen_.refused.count(a)) open.push_back(a);
    }
    if (open.empty()) return {};
    // Describe looks the ports up as cdn.http and cdn.https, which join the service name to these
    // listener names, so change them together.
    std::vector<ListenSpec> specs{{"http", open, listen_.port, false}};
    // Port 0 passes this test because it asks for any free port; only -1 leaves HTTPS out.
    if (listen_.tls_port >= 0) specs.push_back({"https", open, listen_.tls_port, true});
    return specs;
  }

  // Pairs each name with each address, so one name and three addresses give three lines. Refused
  // addresses are included, so a client can pick one and find no listener of this service there.
  HeaderList HostEntries() const override {
    HeaderList lines;
    for (const std::string& name : listen_.names) {
      for (const std::string& a : listen_.addresses) lines.emplace_back(a, name);
    }
    return lines;
  }

  void Describe(cJSON* services) const override {
    cJSON* o = cJSON_AddObjectToObject(services, "cdn");
    cJSON* names = cJSON_AddArrayToObject(o, "names");
    for (const std::string& n : listen_.names) cJSON_AddItemToArray(names, cJSON_CreateString(n.c_str()));
    cJSON* all = cJSON_AddArrayToObject(o, "addresses");
    cJSON* listening = cJSON_AddArrayToObject(o, "listening");
    for (const std::string& a : listen_.addresses) {
      cJSON_AddItemToArray(all, cJSON_CreateString(a.c_str()));
      if (!listen_.refused.count(a)) cJSON_AddItemToArray(listening, cJSON_CreateString(a.c_str()));
    }
    // Asks the port registry rather than listen_, whose values may be 0 for "any free port".
    cJSON_AddNumberToObject(o, "port", ctx_.ports->Get("cdn.http"));
    cJSON_AddNumberToObject(o, "tls_port", ctx_.ports->Get("cdn.https"));
  }

  // Resolves the behaviour, settles method and file, works out the range, then sends head and
  // body. Each early return has already answered or given up on the connection.
  void Handle(Exchange& ex) override {
    std::shared_ptr<const RuleSet> rules;
    {
      // The lock covers only the pointer copy. The copied pointer keeps this rule set alive for
      // the whole request, even if Reconfigure swaps in another during a long body.
      std::lock_guard<std::mutex> lock(mutex_);
      rules = rules_;
    }
    const HttpRequest& req = ex.request;
    Behaviour b = rules->Resolve(req, ex.endpoint);
    // Runs before the method and file checks, so a behaviour that ends the exchange here also
    // works for paths with no file.
    if (ApplyBehaviour(ex, b, *ctx_.ports)) return;

    bool head_only = req.method == "HEAD";
    if (req.method != "GET" && !head_only) {
      ex.Respond(405, "text/plain", "method not allowed\n", {{"Allow", "GET, HEAD"}});
      return;
    }
    // Holding the entry keeps its descriptor open until the body is sent, even if the store
    // replaces the file meanwhile.
    std::shared_ptr<const FileEntry> file = ctx_.files->Find(req.path);
    if (!file) {
      ex.Respond(404, "text/html", "<html><body>not found</body></html>\n");
      return;
    }
    // The substitution comes after the 404 check, so the requested path must itself exist in the
    // store.
    if (b.serve_file) {
      std::shared_ptr<const FileEntry> other = ctx_.files->Find(*b.serve_file);
      if (!other) {
        ex.Respond(500, "text/plain", "serve_file names no file\n");
        return;
      }
      file = other;
    }
    // The announced size may differ from the real one, and ranges are computed against the
    // announced one. A 100-byte file with size 150 gives Content-Length 150, and the body call
    // below is told that 100 bytes are real.
    uint64_t size = b.size.value_or(file->size());
    bool ranges = b.ranges.value_or(true);
    bool keep = MayKeepOpen(ex, b);

    int code = 200;
    uint64_t first = 0, length = size;
    HeaderList headers;
    headers.emplace_back("Content-Type", b.content_type.value_or("application/octet-stream"));
    const std::string modified = b.last_modified.value_or(kDefaultLastModified);
    const std::string* ifRange = req.Header("If-Range");
    // If-Range is compared as exact text, not as a date. Without the header the range holds.
    const bool rangeHolds = !ifRange || *ifRange == modified || (b.etag && *ifRange == *b.etag);
    if (ranges) {
      headers.emplace_back("Accept-Ranges", "bytes");
      const std::string* range = req.Header("Range");
      if (range && rangeHolds) {
        ByteRange r;
        // A kind other than the two handled below leaves code 200 and the whole file.
        RangeKind kind = ParseRange(*range, size, &r);
        if (kind == RangeKind::kUnsatisfiable) {
          ex.Respond(416, "text/plain", "range not satisfiable\n",
                     {{"Content-Range", "bytes */" + std::to_string(size)}});
          return;
        }
        if (kind == RangeKind::kSatisfiable) {
          // Shortens the range before Content-Range is built, so head and body agree. For bytes
          // 100-999 and a cap of 200, last becomes 299 and length 200. A cap of 0 means no cap.
          if (b.range_cap && *b.range_cap > 0 && r.last - r.first + 1 > *b.range_cap) {
            r.last = r.first + *b.range_cap - 1;
          }
          code = 206;
          first = r.first;
          length = r.last - r.first + 1;
          headers.emplace_back("Content-Range", "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) +
                                                    "/" + std::to_string(size));
        }
      }
    }
    // Replaces only the number; the length and any Content-Range computed above stay.
    if (b.status) code = *b.status;
    // Chunked coding and Content-Length exclude each other. With content_length false and no
    // chunking, neither is sent, and only the end of the connection can mark the end of the body.
    if (b.chunked) {
      headers.emplace_back("Transfer-Encoding", "chunked");
    } else if (b.content_length.value_or(true)) {
      headers.emplace_back("Content-Length", std::to_string(length));
    }
    headers.emplace_back("Last-Modified", modified);
    if (b.etag) headers.emplace_back("ETag", *b.etag);
    headers.emplace_back("Connection", keep ? "keep-alive" : "close");
    // Appended without looking for a header of the same name already in the list.
    headers.insert(headers.end(), b.headers.begin(), b.headers.end());
    if (!ex.SendHead(code, headers, b.reason ? b.reason->c_str() : nullptr)) return;
    // HEAD gets the same headers as GET. No body sender runs, so the exchange is marked finished
    // here.
    if (head_only) {
      ex.complete = true;
      ex.keep_open = keep;
      return;
    }
    if (b.chunked) {
      // The smaller of real and announced size limits what is read from the file: size 40 on a
      // 100-byte file gives 40.
      SendChunkedBody(ex, b, file->fd(), std::min(file->size(), size), first, length);
    } else {
      SendBody(ex, b, file->fd(), std::min(file->size(), size), first, length);
    }
  }

 private:
  SimContext ctx_;
  CdnListen listen_;  // fixed after Configure
  mutable std::mutex mutex_;
  std::shared_ptr<const RuleSet> rules_;  // guarded by mutex_
};

}  // namespace

std::unique_ptr<Service> MakeCdnService() { return std::make_unique<CdnService>(); }

}  // namespace vsim
