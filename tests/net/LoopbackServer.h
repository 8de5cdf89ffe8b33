// Small real servers on loopback for the transport and HTTP tests: a TCP
// listener whose connections a handler serves, an HTTP server that answers
// each request with a scripted reply (in chunks, so a response can arrive
// split at awkward places), a listener whose accept queue is full (a
// connect to it never completes), a port where nothing listens, and nginx
// from Debian with its own configuration in a temporary folder.
#pragma once

#include "tests/support/NginxProcess.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace qel::test {

uint32_t LoopbackAddress(const std::string& dotted);  // network byte order

// Accepts connections on address:port (port 0 = any free one) and hands each
// to the handler on a thread of its own. The handler owns nothing: the
// server closes the connection after it returns. Stopping (the destructor)
// wakes handlers waiting in HoldOpen/ReadRequest and joins them all.
class LoopbackServer {
 public:
  using Handler = std::function<void(int fd, int index)>;
  explicit LoopbackServer(Handler handler, const std::string& address = "127.0.0.1");
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return port_; }
  uint32_t address() const { return address_; }
  int connections() const { return connections_.load(); }
  // For handlers: waits until the peer closes or the server stops.
  void HoldOpen(int fd) const;
  // For handlers: reads an HTTP request (header and Content-Length body);
  // empty when the peer sent none within a few seconds.
  std::string ReadRequest(int fd) const;
  static void SendAll(int fd, const std::string& data);

 private:
  void Loop();
  Handler handler_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  uint32_t address_ = 0;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::vector<std::thread> workers_;  // touched by the accept thread, joined after it
};

// An HTTP server answering request n with reply(n, request text): its
// chunks are sent one by one, then the server closes (or, with hold, keeps
// the connection open until the client closes). Records every request.
class ScriptedHttpServer {
 public:
  struct Reply {
    std::vector<std::string> chunks;
    bool hold = false;
  };
  using Script = std::function<Reply(int index, const std::string& request)>;
  explicit ScriptedHttpServer(Script script, const std::string& address = "127.0.0.1");

  uint16_t port() const { return server_.port(); }
  int connections() const { return server_.connections(); }
  std::vector<std::string> Requests() const;

 private:
  Script script_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
  LoopbackServer server_;              // last: stopped before the members above go
};

// A listener with a full accept queue: SYNs to it are dropped, so a
// connect waits until its time-out.
class FullBacklogListener {
 public:
  FullBacklogListener();
  ~FullBacklogListener();
  uint16_t port() const { return port_; }

 private:
  int listen_ = -1;
  int filler_ = -1;
  uint16_t port_ = 0;
};

// For handlers: reads what the client sent, then sends `text` one byte
// every everyMs until it is out or the client has gone.
void TrickleReply(int fd, const std::string& text, int everyMs);

// A loopback port that refuses connections (bound once, then released).
uint16_t RefusedPort();

// nginx with its own configuration and document root under `folder`:
//   http on 127.0.0.1:httpPort;
//   https on 127.0.0.1 and 127.0.0.3 :httpsPort with testca/server.pem
//   (localhost, *.qel.test, 127.0.0.1-20), and on 127.0.0.4:httpsPort with
//   testca/wrongname.pem (other.invalid).
// Locations: /post answers 204; /abs answers 301 to http://127.0.0.1:httpPort/post;
// /a/b/e answers 302 "../c/d"; /a/c/d answers 204; /loop answers 302 /loop;
// files of the document root (crlf.txt holds "a\r\nb\r\n").
class NginxServer {
 public:
  explicit NginxServer(const std::string& folder);
  bool ok() const { return process_.running(); }
  uint16_t httpPort = 0;
  uint16_t httpsPort = 0;
  std::string root;      // document root
  std::string failure;   // why it did not start

 private:
  bool Start(const std::string& folder);
  NginxProcess process_;
};

// Number of open sockets of this process (other descriptors come and go
// with the log's writes).
int OpenSocketCount();

}  // namespace qel::test
