// Runs the vendor-service simulator (tools/vendor-sim/vendor-sim) as the real
// peer of one test: starts it with a scenario, waits until it serves, tells
// its ports, hosts file and CA, reads back what it received, and stops it
// (SIGTERM, wait) when the object goes away. A non-zero exit of the
// simulator (a sanitizer report, say) fails the test.
//
//   qel::test::VendorSim sim(R"({
//     "files": {"/pkg/setup.bin": {"size": 3000000, "seed": 7}},
//     "cdn": {"addresses": ["127.0.0.2", "127.0.0.3", {"address": "127.0.0.4", "size": 10}],
//             "rules": [{"path": "/pkg/setup.bin", "cut_after": 100000, "times": 1}]}})");
//   ASSERT_TRUE(sim.ok()) << sim.error();
//   setenv("QEL_HOSTS", sim.HostsFile().c_str(), 1);      // cdn.qel.test -> 127.0.0.2..4
//   std::string url = sim.Url("/pkg/setup.bin");          // http://cdn.qel.test:<port>/pkg/setup.bin
//   ... run the code under test; compare with sim.Md5("/pkg/setup.bin") ...
//   auto got = sim.Requests(3);                           // waits until 3 answers have ended
//   EXPECT_EQ(got[0].Header("Range"), "bytes=0-");
//
// The scenario format (files, the "cdn" section, behaviours and rules) is
// described at the top of tools/vendor-sim/main.cpp, CdnService.cpp and
// Behaviour.h. Ports are chosen free at start, so tests may run in parallel.
// Use the object from one thread, one that outlives it: the simulator ends
// by itself when the thread that started it ends.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qel::test {

class VendorSim {
 public:
  // One request the simulator answered (see "GET /_sim/requests").
  struct Request {
    std::string service, address, peer;
    int port = 0;
    bool tls = false;
    std::string method, target, path, version;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string head;         // raw request head
    std::string body;         // request body
    int status = 0;           // status code answered, 0 when none was sent
    uint64_t bytes_sent = 0;  // body bytes answered
    bool cut = false;         // the simulator broke the answer off on purpose
    bool complete = false;    // the whole answer went out
    uint64_t arrival = 0;     // 1, 2, ...: the order in which the request heads arrived
    // First header of that name (case-insensitive), "" when absent.
    std::string Header(const std::string& name) const;
  };

  // `scenario_json`: the scenario document. `cache_dir`: where generated
  // file contents are kept (default: the simulator's private temp folder,
  // removed afterwards; give a lasting folder for very large files).
  explicit VendorSim(const std::string& scenario_json, const std::string& cache_dir = "");
  ~VendorSim();
  VendorSim(const VendorSim&) = delete;
  VendorSim& operator=(const VendorSim&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  int ControlPort() const { return control_port_; }
  int Port(const std::string& service = "cdn") const;     // HTTP port of a service
  int TlsPort(const std::string& service = "cdn") const;  // HTTPS port, 0 when none
  const std::string& HostsFile() const { return hosts_file_; }
  const std::string& CaFile() const { return ca_file_; }
  const std::string& Folder() const { return dir_; }     // private temp folder of this run
  const std::string& InfoJson() const { return info_; }  // the ready document

  // "http://cdn.qel.test:<port><path>" (https and the TLS port when tls).
  std::string Url(const std::string& path, bool tls = false, const std::string& host = "cdn.qel.test",
                  const std::string& service = "cdn") const;
  // Upper-case hex MD5 and the local copy of a served file; "" when unknown.
  std::string Md5(const std::string& url_path) const;
  std::string LocalFile(const std::string& url_path) const;

  // The recorded requests (of one service when given) in the order they
  // arrived, after waiting up to timeout_ms until at least wait_for are
  // recorded. A request is recorded when its answer has ended.
  std::vector<Request> Requests(size_t wait_for = 0, const std::string& service = "", int timeout_ms = 10000) const;
  // Forgets the recorded requests.
  bool Reset() const;
  // Replaces behaviours (and adds files) at run time: a scenario document.
  bool SetScenario(const std::string& json, std::string* error = nullptr) const;
  // One raw control request; returns the status code (-1 when the exchange failed).
  int Control(const std::string& method, const std::string& target, const std::string& body, std::string* response,
              int timeout_ms = 20000) const;

  // SIGTERM, then waits; true when the simulator exited with status 0.
  // The destructor calls it.
  bool Stop();
  pid_t pid() const { return pid_; }

 private:
  bool Start(const std::string& scenario_json, const std::string& cache_dir);

  bool ok_ = false;
  std::string error_;
  std::string dir_;
  pid_t pid_ = -1;
  int control_port_ = 0;
  std::string hosts_file_, ca_file_, info_;
};

}  // namespace qel::test
