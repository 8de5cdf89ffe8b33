/*
 * Provides the servers that the network tests talk to. LoopbackServer accepts on one thread and
 * runs its handler on a new thread per connection; ScriptedHttpServer builds on it to read a
 * request, record it, ask the script for a reply and send that in pieces. Shutdown goes through a
 * pipe: the destructor writes one byte that nobody reads, so it stays readable and wakes every
 * thread polling it. The other helpers give a listener with a full queue, a slow reply, a refused
 * port, a real nginx and a count of open sockets.
 */
#include "tests/net/LoopbackServer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "tests/support/Sandbox.h"


namespace qel::test {
namespace {

// The address is in network byte order, the port in host order. Port 0 lets the kernel choose, and
// getsockname then reports the choice through bound. On failure the socket is closed, the result
// is -1 and bound is left alone.
int ListenOn(uint32_t address, uint16_t port, int backlog, uint16_t* bound) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sin {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = address;
  sin.sin_port = htons(port);
  socklen_t len = sizeof sin;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    close(fd);
    return -1;
  }
  *bound = ntohs(sin.sin_port);
  return fd;
}

// A port that was free a moment ago on address.
uint16_t FreePort(const std::string& address = "127.0.0.1") {
  uint16_t port = 0;
  int fd = ListenOn(LoopbackAddress(address), 0, 1, &port);
  if (fd >= 0) close(fd);
  return port;
}

}  // namespace

// The result is already in network byte order, ready for sin_addr without htonl.
uint32_t LoopbackAddress(const std::string& dotted) {
  in_addr a {};
  inet_pton(AF_INET, dotted.c_str(), &a);
  return a.s_addr;
}

LoopbackServer::LoopbackServer(Handler handler, const std::string& address)
    : handler_(std::move(handler)), address_(LoopbackAddress(address)) {
  // The socket listens before the constructor returns, so a client may connect at once and waits
  // in the queue until the loop accepts it.
  listen_ = ListenOn(address_, 0, 16, &port_);
  if (pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] { Loop(); });
}

// The order matters: the loop thread adds to workers_, so it must be finished before that list is
// walked, and the descriptors are closed only after no thread can still poll them.
LoopbackServer::~LoopbackServer() {
  if (wake_[1] >= 0 && write(wake_[1], "x", 1) < 0) { /* the loop also ends on close */ }
  thread_.join();
  for (std::thread& t : workers_) t.join();
  for (int fd : {listen_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

void LoopbackServer::Loop() {
  // index rises once per pass, so connections get 0, 1, 2 as long as each pass accepts one.
  for (int index = 0;; ++index) {
    pollfd p[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so a connection still waiting at shutdown starts no new worker.
    if (p[1].revents) return;
    int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    // fd and index are copied because the loop goes on to change them. The worker closes fd after
    // the handler returns, so a handler must not close it itself.
    workers_.emplace_back([this, fd, index] {
      handler_(fd, index);
      close(fd);
    });
  }
}

// Discards whatever arrives until the client closes, an error occurs or the server shuts down.
// After an interrupted poll revents is still 0, so the loop just polls again.
void LoopbackServer::HoldOpen(int fd) const {
  char buf[4096];
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents) return;
    if (p[0].revents && recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

// Reads until the header and the announced body are complete. With the blank line at offset 100
// and a length of 7, need becomes 100 + 4 + 7 = 111. A close, a shutdown or 5 seconds without data
// ends it early and returns what has come so far.
std::string LoopbackServer::ReadRequest(int fd) const {
  std::string data;
  char buf[8192];
  size_t need = std::string::npos;
  while (need == std::string::npos || data.size() < need) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, 5000) <= 0 || p[1].revents) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
    size_t end = data.find("\r\n\r\n");
    if (need == std::string::npos && end != std::string::npos) {
      size_t length = 0;
      std::string lower = data.substr(0, end);
      for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      size_t at = lower.find("\r\ncontent-length:");
      // 17 is the length of the search text: CR LF, 14 letters and signs, and the colon. strtoul
      // skips the space after it. Without this line the length stays 0 and the request ends at its
      // blank line.
      if (at != std::string::npos) length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
      need = end + 4 + length;
    }
  }
  return data;
}

void LoopbackServer::SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // send may take only a part, hence the loop. MSG_NOSIGNAL turns a closed connection into an
    // error return, where SIGPIPE would end the whole test program.
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;  // the client went away: what it got is the test's subject
    sent += static_cast<size_t>(n);
  }
}

// The handler uses script_, mu_ and requests_ from other threads, so these must exist before
// server_ starts and until it has joined its workers.
ScriptedHttpServer::ScriptedHttpServer(Script script, const std::string& address)
    : script_(std::move(script)),
      server_(
          [this](int fd, int index) {
            std::string request = server_.ReadRequest(fd);
            {
              // Held only for the recording; the script runs outside the lock, so scripts for
              // overlapping connections can run at the same time.
              std::lock_guard<std::mutex> lock(mu_);
              requests_.push_back(request);
            }
            Reply reply = script_(index, request);
            for (size_t i = 0; i < reply.chunks.size(); ++i) {
              LoopbackServer::SendAll(fd, reply.chunks[i]);
              if (i + 1 < reply.chunks.size()) usleep(2000);  // encourages separate segments
            }
            if (reply.hold) {
              server_.HoldOpen(fd);
            } else {
              // Ends the stream but keeps the reading side open. Closing outright with unread
              // input could reset the connection and cost the client the end of the reply.
              shutdown(fd, SHUT_WR);
              server_.HoldOpen(fd);  // until the client has read everything and closed
            }
          },
          address) {}

std::vector<std::string> ScriptedHttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// On Linux a queue length of 0 still admits one connection. filler_ takes that place and is never
// accepted, so a later connect gets no answer and has to time out.
FullBacklogListener::FullBacklogListener() {
  listen_ = ListenOn(LoopbackAddress("127.0.0.1"), 0, 0, &port_);
  filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = LoopbackAddress("127.0.0.1");
  sin.sin_port = htons(port_);
  if (connect(filler_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) { /* the test then fails */ }
}

FullBacklogListener::~FullBacklogListener() {
  close(filler_);
  close(listen_);
}

void TrickleReply(int fd, const std::string& text, int everyMs) {
  char buf[4096];
  pollfd p {fd, POLLIN, 0};
  if (poll(&p, 1, 5000) > 0) (void)recv(fd, buf, sizeof buf, 0);
  for (char c : text) {
    if (send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
    // This poll is both the pause between bytes and the check for a close. Stopping then lets the
    // server's destructor join this thread early, since the shutdown pipe is not watched here.
    pollfd q {fd, POLLIN, 0};
    if (poll(&q, 1, everyMs) > 0 && recv(fd, buf, sizeof buf, MSG_DONTWAIT) == 0) return;  // the client closed
  }
}

uint16_t RefusedPort() { return FreePort(); }

NginxServer::NginxServer(const std::string& folder) {
  // The free ports are released before nginx binds them, so another process can take one in
  // between; each attempt picks new ports.
  for (int attempt = 0; attempt < 5 && !Start(folder); ++attempt) {
  }
}

bool NginxServer::Start(const std::string& folder) {
  httpPort = FreePort();
  httpsPort = FreePort();
  root = folder + "/www";
  RunShell("mkdir -p '" + root + "/a' '" + folder + "/tmp'");
  Sandbox::WriteFile(root + "/crlf.txt", "a\r\nb\r\n");
  Sandbox::WriteFile(root + "/index.html", "hello");
  const std::string ca = BuildPath("testca");
  const std::string hp = std::to_string(httpPort);
  const std::string sp = std::to_string(httpsPort);
  std::string conf =
      "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + folder + "/nginx.pid;\n"
      "error_log " + folder + "/error.log;\n"
      "events { worker_connections 64; }\n"
      "http {\n"
      "  access_log off;\n"
      "  client_body_temp_path " + folder + "/tmp/body;\n"
      "  proxy_temp_path " + folder + "/tmp/proxy;\n"
      "  fastcgi_temp_path " + folder + "/tmp/fastcgi;\n"
      "  uwsgi_temp_path " + folder + "/tmp/uwsgi;\n"
      "  scgi_temp_path " + folder + "/tmp/scgi;\n"
      "  absolute_redirect off;\n"
      "  lingering_close off;\n"
      "  default_type text/plain;\n"
      "  root " + root + ";\n"
      "  server {\n"
      "    listen 127.0.0.1:" + hp + ";\n"
      "    listen 127.0.0.1:" + sp + " ssl;\n"
      "    listen 127.0.0.3:" + sp + " ssl;\n"
      "    ssl_certificate " + ca + "/server.pem;\n"
      "    ssl_certificate_key " + ca + "/server.key;\n"
      "    location = /post { return 204; }\n"
      "    location = /abs { return 301 http://127.0.0.1:" + hp + "/post; }\n"
      "    location = /a/b/e { return 302 ../c/d; }\n"
      "    location = /a/c/d { return 204; }\n"
      "    location = /loop { return 302 /loop; }\n"
      "  }\n"
      "  server {\n"
      "    listen 127.0.0.4:" + sp + " ssl;\n"
      "    ssl_certificate " + ca + "/wrongname.pem;\n"
      "    ssl_certificate_key " + ca + "/wrongname.key;\n"
      "  }\n"
      "}\n";
  return process_.Start(folder, conf, "127.0.0.1", {httpPort, httpsPort}, &failure);
}

// Counts the entries of /proc/self/fd whose link starts with "socket:". readlink adds no
// terminator, so the buffer is zeroed and its last byte kept free. The descriptor opendir uses is
// listed too, but it is no socket.
int OpenSocketCount() {
  int count = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      char target[64] = {};
      std::string link = std::string("/proc/self/fd/") + e->d_name;
      if (readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strncmp(target, "socket:", 7) == 0) ++count;
    }
    closedir(d);
  }
  return count;
}

}  // namespace qel::test
