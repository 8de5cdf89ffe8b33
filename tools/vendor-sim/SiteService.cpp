/*
 * Turns a scenario section into hosts, ports and a rule set, then uses them to list listeners and
 * answer requests. Configure() has to run first: it stores the context that Describe() and
 * Handle() read, and the hosts and ports that Listeners() works from. Afterwards Reconfigure()
 * changes only the rules and the derived service's own keys. The rule set is shared through a
 * pointer that is swapped and copied under mutex_, so a request works with one consistent set from
 * start to end.
 */
#include "tools/vendor-sim/SiteService.h"

#include <algorithm>

namespace vsim {

SiteService::SiteService(std::string name, std::vector<Host> default_hosts, int default_port, int default_tls_port)
    : name_(std::move(name)), hosts_(std::move(default_hosts)), port_(default_port), tls_port_(default_tls_port) {}

bool SiteService::Parse(const cJSON* section, std::vector<Host>* hosts, int* port, int* tls_port, RuleSet* rules,
                        std::string* error) const {
  if (!cJSON_IsObject(section)) {
    *error = "the section must be an object";
    return false;
  }
  // Derived keys are merged in before the check, so a key that ReadExtra() reads must also be
  // listed in ExtraKeys() or the section is refused here.
  std::set<std::string> keys = {"hosts", "port", "tls_port", "default", "rules"};
  const std::set<std::string> extra = ExtraKeys();
  keys.insert(extra.begin(), extra.end());
  for (const cJSON* item = section->child; item; item = item->next) {
    if (!keys.count(item->string)) {
      *error = std::string("unknown key \"") + item->string + "\"";
      return false;
    }
  }
  int64_t p = *port, tp = *tls_port;
  if (!ReadInt(section, "port", -1, 65535, &p, error) || !ReadInt(section, "tls_port", -1, 65535, &tp, error)) {
    return false;
  }
  *port = static_cast<int>(p);
  *tls_port = static_cast<int>(tp);

  if (const cJSON* list = cJSON_GetObjectItemCaseSensitive(section, "hosts")) {
    if (!cJSON_IsArray(list)) {
      *error = "\"hosts\" must be a list";
      return false;
    }
    // Collected apart from *hosts, so a bad entry leaves the caller's list as it was. A valid list
    // replaces the defaults as a whole, it is not merged with them.
    std::vector<Host> read;
    for (const cJSON* h = list->child; h; h = h->next) {
      Host host;
      if (!cJSON_IsObject(h) || !ReadString(h, "name", &host.name, error) ||
          !ReadString(h, "address", &host.address, error) || !ReadBool(h, "refuse", &host.refuse, error)) {
        // An entry that is no object skips the readers, which leaves no message of theirs to
        // prefix.
        if (error->empty()) *error = "\"hosts\" entries are objects";
        *error = "hosts: " + *error;
        return false;
      }
      for (const cJSON* k = h->child; k; k = k->next) {
        const std::string key = k->string;
        if (key != "name" && key != "address" && key != "refuse") {
          *error = "hosts: unknown key \"" + key + "\"";
          return false;
        }
      }
      if (host.name.empty() || !IsLoopbackAddress(host.address)) {
        *error = "hosts: every entry needs a name and an IPv4 address in 127.0.0.0/8";
        return false;
      }
      read.push_back(std::move(host));
    }
    *hosts = std::move(read);
  }

  RuleSet set;
  if (const cJSON* def = cJSON_GetObjectItemCaseSensitive(section, "default")) {
    // The default becomes a rule with nothing but its behaviour set, and goes in ahead of the
    // listed rules.
    Rule rule;
    if (!ParseBehaviour(def, {}, &rule.behaviour, error)) {
      *error = "default: " + *error;
      return false;
    }
    set.Add(std::move(rule));
  }
  if (const cJSON* list = cJSON_GetObjectItemCaseSensitive(section, "rules")) {
    if (!cJSON_IsArray(list)) {
      *error = "\"rules\" must be a list";
      return false;
    }
    for (const cJSON* r = list->child; r; r = r->next) {
      Rule rule;
      if (!ParseRule(r, {}, &rule, error)) {
        *error = "rules: " + *error;
        return false;
      }
      set.Add(std::move(rule));
    }
  }
  *rules = std::move(set);
  return true;
}

// Parses straight into hosts_ and the ports without holding mutex_, so it must finish before
// requests are served. The current member values act as the defaults.
bool SiteService::Configure(const cJSON* section, const SimContext& ctx, std::string* error) {
  ctx_ = ctx;
  auto rules = std::make_shared<RuleSet>();
  if (!Parse(section, &hosts_, &port_, &tls_port_, rules.get(), error) || !ReadExtra(section, error)) {
    *error = name_ + ": " + *error;
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  rules_ = std::move(rules);
  return true;
}

// Hosts and ports are parsed into locals and dropped: mistakes in them are still reported, but
// valid changes have no effect. The rules are replaced whole, so a section without "rules" clears
// the earlier ones. ReadExtra() comes last because it takes its values at once, and a failed
// Parse() must not leave half a change behind.
bool SiteService::Reconfigure(const cJSON* section, std::string* error) {
  std::vector<Host> hosts;
  int port = port_, tls_port = tls_port_;
  auto rules = std::make_shared<RuleSet>();
  if (!Parse(section, &hosts, &port, &tls_port, rules.get(), error) || !ReadExtra(section, error)) {
    *error = name_ + ": " + *error;
    return false;
  }
  // Only the pointer swap needs the lock; requests already in Handle() keep the old set alive
  // through their own copy.
  std::lock_guard<std::mutex> lock(mutex_);
  rules_ = std::move(rules);
  return true;
}

std::vector<ListenSpec> SiteService::Listeners() const {
  std::vector<std::string> open;
  for (const Host& h : hosts_) {
    if (!h.refuse && std::find(open.begin(), open.end(), h.address) == open.end()) open.push_back(h.address);
  }
  std::vector<ListenSpec> specs;
  if (open.empty()) return specs;
  // Port 0 passes this test and asks for a free port; -1 leaves the listener out.
  if (port_ >= 0) specs.push_back({"http", open, port_, false});
  if (tls_port_ >= 0) specs.push_back({"https", open, tls_port_, true});
  return specs;
}

HeaderList SiteService::HostEntries() const {
  HeaderList lines;
  for (const Host& h : hosts_) lines.emplace_back(h.address, h.name);
  return lines;
}

void SiteService::Describe(cJSON* services) const {
  cJSON* o = cJSON_AddObjectToObject(services, name_.c_str());
  cJSON* hosts = cJSON_AddArrayToObject(o, "hosts");
  for (const Host& h : hosts_) {
    cJSON* item = cJSON_CreateObject();
    cJSON_AddStringToObject(item, "name", h.name.c_str());
    cJSON_AddStringToObject(item, "address", h.address.c_str());
    cJSON_AddBoolToObject(item, "refuse", h.refuse);
    cJSON_AddItemToArray(hosts, item);
  }
  // Asks the port table because port_ may be 0, which is not the number in use. The suffixes match
  // the listener labels in Listeners().
  cJSON_AddNumberToObject(o, "port", ctx_.ports->Get(name_ + ".http"));
  cJSON_AddNumberToObject(o, "tls_port", ctx_.ports->Get(name_ + ".https"));
  DescribeExtra(o);
}

void SiteService::Handle(Exchange& ex) {
  std::shared_ptr<const RuleSet> rules;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rules = rules_;
  }
  const Behaviour b = rules->Resolve(ex.request, ex.endpoint);
  // True means the behaviour has already dealt with the request, so neither the stall nor the
  // normal answer may follow.
  if (ApplyBehaviour(ex, b, *ctx_.ports)) return;
  if (b.stall_after) {
    ex.conn.Hold(b.stall_ms.value_or(0));
    ex.cut = true;
    ex.conn.Abort(false);
    return;
  }
  Answer(ex, b);
}

// With normal 200, a behaviour status of 201 gives 201, while 404 or no status gives 200.
int SiteService::StatusFor(const Behaviour& b, int normal) {
  return b.status && *b.status >= 200 && *b.status <= 299 ? *b.status : normal;
}

}  // namespace vsim
