// The simulator as a whole: the files, the services of the scenario, the
// control channel, the server and the request log.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/vendor-sim/Connection.h"
#include "tools/vendor-sim/FileStore.h"
#include "tools/vendor-sim/RequestLog.h"
#include "tools/vendor-sim/Server.h"
#include "tools/vendor-sim/Service.h"

namespace vsim {

struct SimOptions {
  std::string scenario_file;
  std::string hosts_file;  // written when not empty
  std::string tls_dir;     // server.pem, server.key, ca.pem
  std::string cache_dir;   // generated file contents
  int control_port = 0;
  bool verbose = false;
};

class Simulator {
 public:
  explicit Simulator(SimOptions options);
  ~Simulator();

  // Reads the scenario and configures the services (nothing listens yet).
  bool Load(std::string* error);
  // Binds every listener, writes the hosts file and starts serving.
  bool Start(std::string* error);
  // Raises the stop and waits for every thread.
  void Stop();

  // The ready document: ports, addresses, files, hosts file, CA.
  std::string InfoJson() const;
  FileStore& files() { return *files_; }
  RequestLog& log() { return log_; }
  // Applies a run-time scenario document: "files" are added or replaced,
  // service sections replace those services' behaviours.
  bool ApplyScenario(const std::string& json, std::string* error);

 private:
  bool WriteHostsFile(std::string* error) const;

  SimOptions options_;
  StopSignal stop_;
  RequestLog log_;
  PortTable ports_;
  std::unique_ptr<FileStore> files_;
  std::vector<std::unique_ptr<Service>> services_;  // the active ones, control first
  std::unique_ptr<Server> server_;
  std::mutex apply_mutex_;  // one run-time scenario change at a time
};

// The control channel on 127.0.0.1 (see main.cpp for its requests).
std::unique_ptr<Service> MakeControlService(Simulator& sim, int port);

}  // namespace vsim
