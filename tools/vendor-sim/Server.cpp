/*
 * Accepts connections on the bound sockets and runs each on its own thread, from the TLS handshake
 * through request parsing to the service's Handle() and the log record. LoadTls() has to come
 * before the Bind() of a TLS listener, and Bind() before Start(), because the accept thread reads
 * listeners_ without a lock. The worker list is also unlocked: it belongs to the accept thread
 * until Join() has joined that thread. A worker sets its done flag as its last step, which lets
 * the accept thread collect it without a long wait.
 */
#include "tools/vendor-sim/Server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace vsim {
namespace {

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string AddressText(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

std::string OpenSslError() {
  unsigned long e = ERR_get_error();
  char text[256] = "unknown error";
  if (e) ERR_error_string_n(e, text, sizeof text);
  return text;
}

}  // namespace

Server::Server(const StopSignal& stop, RequestLog& log, bool verbose) : stop_(stop), log_(log), verbose_(verbose) {}

// Join() comes first because connection threads still use the Listener objects and create their
// sessions from tls_. It returns once the accept loop has ended, so the stop signal must be raised
// before.
Server::~Server() {
  Join();
  for (auto& l : listeners_) close(l->fd);
  if (tls_) SSL_CTX_free(tls_);
}

bool Server::LoadTls(const std::string& cert_file, const std::string& key_file, std::string* error) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) {
    *error = "TLS context: " + OpenSslError();
    return false;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A write may return after part of the data, and a retry may pass the rest from another address;
  // without the second flag OpenSSL rejects a retry whose buffer has moved.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A peer that drops the connection without a TLS close_notify then counts as a normal end of
  // data, not as a protocol error.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    *error = "TLS certificate " + cert_file + " / " + key_file + ": " + OpenSslError();
    SSL_CTX_free(ctx);
    return false;
  }
  // The old context goes away after the new one has passed all checks, so a failed load leaves the
  // previous certificate in place.
  if (tls_) SSL_CTX_free(tls_);
  tls_ = ctx;
  return true;
}

bool Server::Bind(Service* service, const ListenSpec& spec, int* port, std::string* error) {
  if (spec.addresses.empty()) {
    *error = service->Name() + "." + spec.group + ": no addresses to listen on";
    return false;
  }
  if (spec.tls && !tls_) {
    *error = service->Name() + "." + spec.group + ": TLS listener without a certificate";
    return false;
  }
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::vector<int> fds;
    int chosen = spec.port;
    int err = 0;
    std::string failed;
    for (const std::string& address : spec.addresses) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(chosen));
      if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
        *error = "not an IPv4 address: " + address;
        for (int fd : fds) close(fd);
        return false;
      }
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      int one = 1;
      if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
          bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 512) != 0) {
        // errno is saved before close(), which may overwrite it.
        err = errno;
        failed = address;
        if (fd >= 0) close(fd);
        break;
      }
      // Runs for the first address at most: from here on chosen holds the real port and the
      // remaining addresses bind to it.
      if (chosen == 0) {
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        chosen = ntohs(a.sin_port);
      }
      fds.push_back(fd);
    }
    // Every address is bound, so the descriptors now pass to listeners_ and are closed in the
    // destructor.
    if (err == 0) {
      for (size_t i = 0; i < fds.size(); ++i) {
        auto l = std::make_unique<Listener>();
        l->fd = fds[i];
        l->endpoint = Endpoint{service->Name(), spec.group, spec.addresses[i], chosen, spec.tls};
        l->service = service;
        listeners_.push_back(std::move(l));
      }
      *port = chosen;
      return true;
    }
    for (int fd : fds) close(fd);
    // Another attempt helps only when the port was free to choose and the chosen one was taken; a
    // fixed port or a different error is final.
    if (spec.port != 0 || err != EADDRINUSE) {
      *error = "cannot listen on " + failed + ":" + std::to_string(chosen) + ": " + std::strerror(err);
      return false;
    }
  }
  *error = service->Name() + "." + spec.group + ": no port free on all addresses";
  return false;
}

bool Server::Start(std::string* error) {
  try {
    acceptor_ = std::thread(&Server::AcceptLoop, this);
  } catch (const std::exception& e) {
    *error = std::string("cannot start the accept thread: ") + e.what();
    return false;
  }
  return true;
}

void Server::Join() {
  if (acceptor_.joinable()) acceptor_.join();
  ReapWorkers(true);
}

// With all set, this blocks until each connection thread has ended; otherwise it joins just those
// that reported done. Joining before the erase matters, since destroying a std::thread that is
// still joinable ends the program.
void Server::ReapWorkers(bool all) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (all || (*it)->done.load()) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::AcceptLoop() {
  std::vector<pollfd> fds;
  for (auto& l : listeners_) fds.push_back({l->fd, POLLIN, 0});
  // The stop descriptor goes last, so that fds[i] and listeners_[i] stay the same listener in the
  // loop below.
  fds.push_back({stop_.fd(), POLLIN, 0});
  while (true) {
    // The one-second timeout lets finished workers be collected even when nobody connects.
    int r = poll(fds.data(), fds.size(), 1000);
    if (r < 0 && errno != EINTR) break;
    if (fds.back().revents) break;
    ReapWorkers(false);
    // After a timeout or an interrupted poll, r is not positive and no socket is looked at. The
    // bound i + 1 leaves out the stop descriptor.
    for (size_t i = 0; r > 0 && i + 1 < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int fd = accept4(fds[i].fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors: the listener stays readable, so do not spin.
        if ((errno == EMFILE || errno == ENFILE) && !stop_.Sleep(50)) return;
        continue;
      }
      // A connection over the limit is accepted and then closed; left in the queue, it would keep
      // the listener readable and poll() would return at once each time.
      if (workers_.size() >= limits_.maxConnections) {
        close(fd);
        continue;
      }
      int one = 1;
      // Respond() writes head and body separately; without this option the kernel could hold back
      // the small second write until the first is acknowledged.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto worker = std::make_unique<Worker>();
      // The unique_ptr moves into workers_ below, but the Worker itself stays at its address, so
      // the thread can keep this pointer until it is joined.
      Worker* w = worker.get();
      const Listener* listener = listeners_[i].get();
      std::string peer_text = AddressText(peer);
      try {
        w->thread = std::thread([this, w, fd, listener, peer_text] {
          Serve(fd, listener, peer_text);
          w->done.store(true);
        });
        workers_.push_back(std::move(worker));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "vendor-sim: cannot start a connection thread: %s\n", e.what());
        close(fd);
      }
    }
  }
}

void Server::Serve(int fd, const Listener* listener, const std::string& peer) {
  SSL* ssl = nullptr;
  if (listener->endpoint.tls) {
    ssl = SSL_new(tls_);
    if (!ssl || SSL_set_fd(ssl, fd) != 1) {
      if (ssl) SSL_free(ssl);
      close(fd);
      return;
    }
    SSL_set_accept_state(ssl);
  }
  // Up to here Serve() closes fd and frees ssl itself when it gives up; after this line it works
  // through conn alone.
  Connection conn(fd, ssl, stop_);
  std::string error;
  if (!conn.Handshake(limits_.handshakeMs, &error)) {
    if (verbose_) std::fprintf(stderr, "vendor-sim: %s from %s\n", error.c_str(), peer.c_str());
    return;
  }
  // Kept across requests, because one read may bring the end of one request together with the
  // start of the next.
  std::string buf;
  std::vector<char> chunk(64 * 1024);
  bool first = true;
  while (conn.open()) {
    HttpRequest req;
    size_t head_len = 0;
    Parse p;
    // The head is parsed again from the start of buf after each read. Waiting for the first
    // request is bounded by requestMs, for later ones by idleMs.
    while ((p = ParseRequestHead(buf, &req, &head_len, &error)) == Parse::kIncomplete) {
      long n = conn.Read(chunk.data(), chunk.size(), first ? limits_.requestMs : limits_.idleMs);
      if (n <= 0) return;
      buf.append(chunk.data(), static_cast<size_t>(n));
    }
    double time = WallSeconds();
    // Taken before the body is read, so a slow upload keeps its place. Requests that end without a
    // record, such as malformed ones or those of unrecorded services, use up a number too, so the
    // log may show gaps.
    const uint64_t arrival = log_.NextArrival();
    BodyFraming framing;
    if (p == Parse::kComplete) {
      buf.erase(0, head_len);
      if (!GetBodyFraming(req, limits_.maxBody, &framing, &error)) p = Parse::kBad;
    }
    if (p == Parse::kBad) {
      // The answer is built on a fresh request that asks for "Connection: close", because req may
      // be half filled. This path returns before the record is made.
      HttpRequest bad;
      bad.version = "HTTP/1.1";
      bad.headers.emplace_back("Connection", "close");
      Exchange ex(bad, listener->endpoint, conn);
      ex.Respond(400, "text/plain", error + "\n");
      conn.Close();
      return;
    }
    // The body.
    const std::string* expect = req.Header("Expect");
    bool body_expected = framing.chunked || framing.length > 0;
    // The go-ahead is sent when a body is due and none of it has arrived; a client whose body
    // bytes are already in buf did not wait for it.
    if (expect && EqualsNoCase(*expect, "100-continue") && body_expected && buf.empty()) {
      if (!conn.WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) return;
    }
    if (framing.chunked) {
      while (true) {
        size_t used = 0;
        Parse c = DecodeChunks(buf, &req.body, &used, &error);
        // Used bytes leave buf at once, so the next round starts at the first byte not yet
        // decoded, and after the last chunk buf begins with the next request.
        buf.erase(0, used);
        if (c == Parse::kComplete) break;
        if (c == Parse::kBad || req.body.size() > limits_.maxBody) {
          Exchange ex(req, listener->endpoint, conn);
          ex.Respond(400, "text/plain", "bad chunked body\n");
          conn.Close();
          return;
        }
        long n = conn.Read(chunk.data(), chunk.size(), limits_.requestMs);
        if (n <= 0) return;
        buf.append(chunk.data(), static_cast<size_t>(n));
      }
    } else {
      while (buf.size() < framing.length) {
        long n = conn.Read(chunk.data(), chunk.size(), limits_.requestMs);
        if (n <= 0) return;
        buf.append(chunk.data(), static_cast<size_t>(n));
      }
      // With a length of 10 and 25 bytes in buf, the body takes 10 and the other 15 stay for the
      // next round.
      req.body = buf.substr(0, framing.length);
      buf.erase(0, framing.length);
    }

    Exchange ex(req, listener->endpoint, conn);
    listener->service->Handle(ex);

    if (verbose_) {
      std::fprintf(stderr, "vendor-sim: %s %s:%d %s %s -> %d, %llu bytes%s\n", listener->endpoint.service.c_str(),
                   listener->endpoint.address.c_str(), listener->endpoint.port, req.method.c_str(), req.target.c_str(),
                   ex.status, static_cast<unsigned long long>(ex.bytes_sent), ex.cut ? " (cut)" : "");
    }
    // Add() runs after Handle() has returned, which is what makes seq follow the end of the
    // answers.
    if (listener->service->Recorded()) {
      RequestRecord r;
      r.time = time;
      r.arrival = arrival;
      r.service = listener->endpoint.service;
      r.address = listener->endpoint.address;
      r.port = listener->endpoint.port;
      r.tls = listener->endpoint.tls;
      r.peer = peer;
      r.method = req.method;
      r.target = req.target;
      r.path = req.path;
      r.version = req.version;
      r.headers = req.headers;
      r.head = req.head;
      // The size is taken from the whole body and the copy is cut: a 20 MiB upload is logged with
      // body_size 20971520 and its first 16 MiB.
      r.body_size = req.body.size();
      r.body = req.body.substr(0, kMaxRecordedBody);
      r.status = ex.status;
      r.bytes_sent = ex.bytes_sent;
      r.cut = ex.cut;
      r.complete = ex.complete;
      log_.Add(std::move(r));
    }
    if (!conn.open()) return;
    // Both sides have to agree. keep_open starts out false and Respond() sets it after a full
    // answer, so an answer broken off halfway closes the connection.
    if (!ex.keep_open || !req.KeepAlive()) {
      conn.Close();
      return;
    }
    first = false;
  }
}

}  // namespace vsim
