// A simulated service: one module of the simulator (the download CDN, the
// control channel, ...). The server owns the listeners and the connection
// threads; a service says where it listens, which host names it answers
// for, and how it answers one request.
//
// Adding a service: derive from Service, keep its run-time behaviour in an
// immutable snapshot swapped under a mutex (Handle runs on many connection
// threads at once), and add one line to MakeServices() in Services.cpp. Its
// scenario section is the top-level key Name(); a service whose section is
// absent is not started.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/vendor-sim/Connection.h"
#include "tools/vendor-sim/Http.h"

namespace vsim {

class FileStore;
class RequestLog;

// One group of listening sockets: the same port on every address. Port 0
// lets the server choose one free port that works on all the addresses.
struct ListenSpec {
  std::string group;                   // "http", "https", ...
  std::vector<std::string> addresses;  // dotted IPv4 addresses
  int port = 0;
  bool tls = false;
};

// Where a connection arrived.
struct Endpoint {
  std::string service;
  std::string group;
  std::string address;
  int port = 0;
  bool tls = false;
};

// Ports the server bound, by "<service>.<group>" (e.g. "cdn.https").
class PortTable {
 public:
  void Set(const std::string& key, int port);
  int Get(const std::string& key) const;  // 0 when unknown
  // Replaces every "{<service>.<group>}" in `text` with its port.
  std::string Expand(std::string text) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> ports_;  // guarded by mutex_
};

// What every service may use; outlives all services and connections.
struct SimContext {
  FileStore* files = nullptr;
  RequestLog* log = nullptr;
  PortTable* ports = nullptr;
  const StopSignal* stop = nullptr;
  std::string ca_file;     // the test CA that signed the server certificate
  std::string hosts_file;  // where the hosts file is written, may be empty
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request and its answer, handed to Service::Handle.
class Exchange {
 public:
  Exchange(const HttpRequest& request, const Endpoint& endpoint, Connection& conn)
      : request(request), endpoint(endpoint), conn(conn) {}

  const HttpRequest& request;
  const Endpoint& endpoint;
  Connection& conn;

  // Filled by the service (the helpers below do it) and recorded afterwards.
  int status = 0;           // status code sent
  uint64_t bytes_sent = 0;  // body bytes sent
  bool cut = false;         // broken off on purpose
  bool complete = false;    // the whole answer went out
  bool keep_open = false;   // the connection may carry another request

  // Sends a whole answer with Content-Length (HEAD: without the body).
  bool Respond(int code, std::string_view content_type, std::string_view body, const HeaderList& extra = {});
  // Sends a JSON document as the body.
  bool RespondJson(int code, const cJSON* doc);
  // Sends a status line and header lines (the final blank line included).
  // `reason` null: the usual phrase; empty: none, the line ends after the code.
  bool SendHead(int code, const HeaderList& headers, const char* reason = nullptr);
};

class Service {
 public:
  virtual ~Service() = default;

  // Scenario key and record name, e.g. "cdn".
  virtual std::string Name() const = 0;
  // Reads the service's scenario section once, before anything listens.
  virtual bool Configure(const cJSON* section, const SimContext& ctx, std::string* error) = 0;
  // Replaces the run-time behaviour from a new section (control channel);
  // listeners stay as they are. Nothing changes on an error.
  virtual bool Reconfigure(const cJSON* section, std::string* error) = 0;
  virtual std::vector<ListenSpec> Listeners() const = 0;
  // Host names for the hosts file: (address, name) lines.
  virtual HeaderList HostEntries() const { return {}; }
  // Adds what tests need to know to the ready document's "services" object.
  virtual void Describe(cJSON* /*services*/) const {}
  // Whether Handle's exchanges go into the request log.
  virtual bool Recorded() const { return true; }
  // Answers one request. Runs on the connection's own thread, concurrently
  // with other calls; blocking steps wait on conn.stop().
  virtual void Handle(Exchange& ex) = 0;
};

std::vector<std::unique_ptr<Service>> MakeServices();
std::unique_ptr<Service> MakeCdnService();

// Scenario reading helpers shared by the services.
bool ReadString(const cJSON* obj, const char* key, std::string* out, std::string* error);
bool ReadInt(const cJSON* obj, const char* key, int64_t min, int64_t max, int64_t* out, std::string* error);
bool ReadBool(const cJSON* obj, const char* key, bool* out, std::string* error);
bool ReadStringList(const cJSON* obj, const char* key, std::vector<std::string>* out, std::string* error);
// Dotted IPv4 address inside 127.0.0.0/8.
bool IsLoopbackAddress(const std::string& address);

}  // namespace vsim
