// A simulated web service on named hosts (the platform service, the product
// web service, the analytics endpoint, ...): each host name on its own
// loopback address (or several names on one), one HTTP and one HTTPS port
// shared by all its addresses, and the behaviours and rules of Behaviour.h
// laid over its normal answers.
//
// Scenario keys every site service takes (all optional):
//   "hosts":    [{"name": "platform.qel.test", "address": "127.0.0.1"},
//                {"name": "...", "address": "...", "refuse": true}, ...]
//               host names for the hosts file and their listen addresses;
//               "refuse" keeps the name in the hosts file without listening
//   "port":     HTTP port (0: any free one; -1: none)
//   "tls_port": HTTPS port (0: any free one; -1: none)
//   "default":  {<behaviour>}      applies to every request
//   "rules":    [{<rule>}, ...]    laid over "default" in order
// A behaviour's "status", "delay_ms", "fault" and "redirect" act before the
// service answers (a 2xx "status" replaces the normal answer's code);
// "stall_after" (any value) makes the service send nothing at all and hold
// the connection for "stall_ms" (0: until the peer closes). A derived
// service names its own further keys; at run time only the behaviours and
// those keys change.
//
// Adding a site service: derive, give the defaults to the constructor,
// implement Answer() (and ExtraKeys()/ReadExtra() for own keys), add a
// Make...() below and one line to MakeServices() in Services.cpp.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tools/vendor-sim/Behaviour.h"
#include "tools/vendor-sim/Service.h"

namespace vsim {

class SiteService : public Service {
 public:
  struct Host {
    std::string name;
    std::string address;
    bool refuse = false;
  };

  SiteService(std::string name, std::vector<Host> default_hosts, int default_port, int default_tls_port);

  std::string Name() const override { return name_; }
  bool Configure(const cJSON* section, const SimContext& ctx, std::string* error) final;
  bool Reconfigure(const cJSON* section, std::string* error) final;
  std::vector<ListenSpec> Listeners() const override;
  HeaderList HostEntries() const override;
  // {"<name>": {"hosts": [{"name", "address"}...], "port": N, "tls_port": N, ...}}
  void Describe(cJSON* services) const override;
  void Handle(Exchange& ex) final;

 protected:
  // The service's normal answer, after the behaviour's early parts.
  virtual void Answer(Exchange& ex, const Behaviour& b) = 0;
  // Scenario keys of the derived service.
  virtual std::set<std::string> ExtraKeys() const { return {}; }
  // Reads those keys (at start and at every run-time change) and, only when
  // all are valid, takes them; false and *error otherwise.
  virtual bool ReadExtra(const cJSON* /*section*/, std::string* /*error*/) { return true; }
  // Adds the derived service's members to its Describe() object.
  virtual void DescribeExtra(cJSON* /*object*/) const {}

  // The status of a normal answer: the behaviour's 2xx code, else `normal`.
  static int StatusFor(const Behaviour& b, int normal);
  const SimContext& context() const { return ctx_; }

 private:
  bool Parse(const cJSON* section, std::vector<Host>* hosts, int* port, int* tls_port, RuleSet* rules,
             std::string* error) const;

  const std::string name_;
  std::vector<Host> hosts_;  // fixed after Configure
  int port_ = 0;
  int tls_port_ = 0;
  SimContext ctx_;
  mutable std::mutex mutex_;
  std::shared_ptr<const RuleSet> rules_;  // guarded by mutex_
};

// The platform service: "POST /rest/v2/downloader/track" (PlatformService.cpp).
std::unique_ptr<Service> MakePlatformService();
// The product web service: "GET /api/v1/prodweb/trk" (ProdWebService.cpp).
std::unique_ptr<Service> MakeProdWebService();
// The analytics endpoint on two hosts: "POST /sa" (AnalyticsService.cpp).
std::unique_ptr<Service> MakeAnalyticsService();

}  // namespace vsim
