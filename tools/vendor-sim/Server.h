// The simulator's network side: listening sockets, one accept thread, one
// thread per connection that reads requests (HTTP/1.1, keep-alive) and hands
// them to their service, and the request log.
//
// Stopping: raise the StopSignal, then Join(). Every wait of every thread
// polls the stop signal, so Join() returns promptly; no thread is killed.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/vendor-sim/Connection.h"
#include "tools/vendor-sim/RequestLog.h"
#include "tools/vendor-sim/Service.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace vsim {

struct ServerLimits {
  int handshakeMs = 10000;          // TLS handshake
  int requestMs = 30000;            // reading one request (head and body)
  int idleMs = 30000;               // waiting for the next request on a kept-open connection
  uint64_t maxBody = 256ull << 20;  // largest request body
  size_t maxConnections = 1024;     // further connections are closed at once
};

class Server {
 public:
  Server(const StopSignal& stop, RequestLog& log, bool verbose);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the certificate chain and key that every TLS listener presents.
  bool LoadTls(const std::string& cert_file, const std::string& key_file, std::string* error);
  // Binds and listens on spec.port of every address the ListenSpec names (a
  // free port common to all of them when spec.port is 0); *port gets the port.
  bool Bind(Service* service, const ListenSpec& spec, int* port, std::string* error);
  // Starts accepting. Bind() is not called any more after this.
  bool Start(std::string* error);
  // Waits for the accept thread and every connection thread; call after
  // the stop signal was raised.
  void Join();

 private:
  struct Listener {
    int fd;
    Endpoint endpoint;
    Service* service;
  };
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void AcceptLoop();
  void ReapWorkers(bool all);
  void Serve(int fd, const Listener* listener, const std::string& peer);

  const StopSignal& stop_;
  RequestLog& log_;
  bool verbose_;
  ServerLimits limits_;
  SSL_CTX* tls_ = nullptr;
  std::vector<std::unique_ptr<Listener>> listeners_;  // fixed once Start() ran
  std::thread acceptor_;
  std::list<std::unique_ptr<Worker>> workers_;  // used by the accept thread, then by Join()
};

}  // namespace vsim
