/*
 * Spawns the simulator, learns its ports and files from one JSON line it writes to a pipe, and
 * afterwards talks to it over plain HTTP on its loopback control port. Start keeps that line in
 * info_, from which the port lookups are answered without a request, while checksums, recorded
 * requests and scenario changes go through Control. Start must have succeeded before Control sends
 * anything. pid_ is above zero just while there is a child to reap, which makes Stop repeatable
 * and lets the constructor use it to clean up after a failed start.
 */
#include "tests/support/VendorSim.h"

#include <algorithm>

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "tests/support/Sandbox.h"

extern char** environ;

namespace qel::test {
namespace {

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

constexpr int kReadyWaitMs = 120000;  // generous: sanitizer builds generate files slowly
constexpr int kStopWaitMs = 20000;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A null object, a missing key and a value of another type all give "". cJSON lookups accept null,
// so callers can chain them without checking each level.
std::string Str(const cJSON* obj, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
  return cJSON_IsString(item) ? item->valuestring : "";
}

// Gives 0 in the same cases, which is how TlsPort reports a service without TLS.
double Num(const cJSON* obj, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
  return cJSON_IsNumber(item) ? item->valuedouble : 0;
}

// Collects 6 bits per character and emits a byte whenever 8 are there. For "QUI=" the values 16,
// 20 and 8 give 1044 >> 4 = 65 ('A'), then the low byte of 66824 >> 2, which is 66 ('B').
// Characters outside the alphabet, padding and line breaks included, are skipped, and leftover
// bits are dropped. Old bits that overflow acc have already been emitted.
std::string Base64Decode(const std::string& in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else
      continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// A plain string wins, otherwise the key with "_base64" added is decoded, so "body_base64" can
// fill body. The plain form ends at the first NUL byte because it is a C string, while the decoded
// form keeps such bytes.
std::string Text(const cJSON* obj, const char* key) {
  if (const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key); cJSON_IsString(item)) return item->valuestring;
  return Base64Decode(Str(obj, (std::string(key) + "_base64").c_str()));
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char above 127 may have, hence the
    // casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

std::string VendorSim::Request::Header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (EqualsNoCase(n, name)) return v;
  }
  return "";
}

VendorSim::VendorSim(const std::string& scenario_json, const std::string& cache_dir) {
  ok_ = Start(scenario_json, cache_dir);
  // Start can fail after the spawn, when the ready line never came, so the child still has to be
  // ended here. Stop may then replace error_ with the way the child ended.
  if (!ok_) Stop();
}

VendorSim::~VendorSim() {
  bool clean = Stop();
  // Reported just for a simulator that had become ready; a failed start is left to the test's own
  // check of ok().
  if (ok_ && !clean) ADD_FAILURE() << "vendor-sim did not exit cleanly: " << error_;
  if (!dir_.empty() && !std::getenv("QEL_KEEP_SANDBOX")) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool VendorSim::Start(const std::string& scenario_json, const std::string& cache_dir) {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vendorsim-XXXXXX";
  // mkdtemp replaces the X characters in place, so templ holds the real folder name afterwards.
  if (!mkdtemp(templ.data())) {
    error_ = "mkdtemp failed: " + std::string(std::strerror(errno));
    return false;
  }
  dir_ = templ;
  std::string scenario = dir_ + "/scenario.json";
  Sandbox::WriteFile(scenario, scenario_json);
  std::string program = BuildPath("tools/vendor-sim/vendor-sim");

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return false;
  }
  // Keep the ends above 3 so that dup2 onto 3 always clears close-on-exec.
  int rd = fcntl(fds[0], F_DUPFD_CLOEXEC, 10), wr = fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
  // The duplicates at 10 or above are the ones used from here on.
  close(fds[0]);
  close(fds[1]);
  if (rd < 0 || wr < 0) {
    if (rd >= 0) close(rd);
    if (wr >= 0) close(wr);
    error_ = "fcntl failed";
    return false;
  }

  std::vector<std::string> args = {program,
                                   "--hosts",
                                   dir_ + "/hosts",
                                   "--ready-fd",
                                   "3",
                                   "--tls-dir",
                                   BuildPath("testca"),
                                   "--cache",
                                   cache_dir.empty() ? dir_ + "/cache" : cache_dir,
                                   "--parent",
                                   std::to_string(getpid()),
                                   scenario};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 3 matches the --ready-fd argument. dup2 leaves it open across exec, while the
  // child's other copies of the pipe ends close by themselves.
  posix_spawn_file_actions_adddup2(&actions, wr, 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or the read below would never see end of file when the
  // simulator dies early and would wait out the whole kReadyWaitMs.
  close(wr);
  if (rc != 0) {
    // posix_spawn returns the error number instead of setting errno and leaves the pid unspecified
    // on failure. Resetting it keeps Stop from signalling an unrelated process.
    pid_ = -1;
    close(rd);
    error_ = "cannot start " + program + ": " + std::strerror(rc);
    return false;
  }

  std::string line;
  int64_t deadline = NowMs() + kReadyWaitMs;
  // The line may arrive in pieces, so reading goes on until a newline, end of file or the
  // deadline. A partial line is not treated as an error here: it fails to parse as an object
  // below.
  while (line.find('\n') == std::string::npos) {
    int64_t left = deadline - NowMs();
    pollfd p{rd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[4096];
    ssize_t n = read(rd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(rd);
  JsonPtr doc(cJSON_Parse(line.c_str()), cJSON_Delete);
  if (!cJSON_IsObject(doc.get())) {
    error_ = "vendor-sim did not become ready (see its messages above)";
    return false;
  }
  info_ = line.substr(0, line.find('\n'));
  control_port_ = static_cast<int>(Num(doc.get(), "control_port"));
  hosts_file_ = Str(doc.get(), "hosts_file");
  ca_file_ = Str(doc.get(), "ca");
  return true;
}

bool VendorSim::Stop() {
  if (pid_ <= 0) return true;
  kill(pid_, SIGTERM);
  int status = 0;
  int64_t deadline = NowMs() + kStopWaitMs;
  pid_t r;
  // waitpid gives 0 while the child runs, its pid once reaped and -1 on error. The three cases are
  // told apart by r after the loop.
  while ((r = waitpid(pid_, &status, WNOHANG)) == 0 && NowMs() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (r == 0) {
    // It did not end on SIGTERM: do not leave it behind.
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    error_ = "vendor-sim ignored SIGTERM for " + std::to_string(kStopWaitMs) + " ms";
    pid_ = -1;
    return false;
  }
  // The child is reaped by now, so its pid may be reused and must not be signalled again.
  pid_ = -1;
  if (r < 0) {
    error_ = "waitpid failed";
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error_ = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                               : "killed by signal " + std::to_string(WTERMSIG(status));
    return false;
  }
  return true;
}

int VendorSim::Port(const std::string& service) const {
  JsonPtr doc(cJSON_Parse(info_.c_str()), cJSON_Delete);
  const cJSON* s =
      cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(doc.get(), "services"), service.c_str());
  return static_cast<int>(Num(s, "port"));
}

int VendorSim::TlsPort(const std::string& service) const {
  JsonPtr doc(cJSON_Parse(info_.c_str()), cJSON_Delete);
  const cJSON* s =
      cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(doc.get(), "services"), service.c_str());
  return static_cast<int>(Num(s, "tls_port"));
}

std::string VendorSim::Url(const std::string& path, bool tls, const std::string& host,
                           const std::string& service) const {
  // The port comes from the service alone. A different host changes just the name in the URL, so
  // it has to resolve to an address that service listens on.
  int port = tls ? TlsPort(service) : Port(service);
  return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(port) + path;
}

std::string VendorSim::Md5(const std::string& url_path) const {
  std::string body;
  // Asks the running simulator each time, so files added through SetScenario are found too.
  if (Control("GET", "/_sim/files", "", &body) != 200) return "";
  JsonPtr doc(cJSON_Parse(body.c_str()), cJSON_Delete);
  return Str(cJSON_GetObjectItemCaseSensitive(doc.get(), url_path.c_str()), "md5");
}

std::string VendorSim::LocalFile(const std::string& url_path) const {
  JsonPtr doc(cJSON_Parse(info_.c_str()), cJSON_Delete);
  std::string file = Str(
      cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(doc.get(), "files"), url_path.c_str()), "file");
  if (!file.empty()) return file;
  // Added at run time: ask the simulator.
  std::string body;
  if (Control("GET", "/_sim/files", "", &body) != 200) return "";
  JsonPtr files(cJSON_Parse(body.c_str()), cJSON_Delete);
  return Str(cJSON_GetObjectItemCaseSensitive(files.get(), url_path.c_str()), "file");
}

std::vector<VendorSim::Request> VendorSim::Requests(size_t wait_for, const std::string& service, int timeout_ms) const {
  std::string target = "/_sim/requests?wait=" + std::to_string(wait_for) + "&timeout_ms=" + std::to_string(timeout_ms) +
                       "&service=" + service;
  std::string body;
  std::vector<Request> out;
  // The simulator itself may hold the answer back for timeout_ms. The extra 20 s, 30 s in all with
  // the default, keep this side from giving up first.
  if (Control("GET", target, "", &body, timeout_ms + 20000) != 200) return out;
  JsonPtr doc(cJSON_Parse(body.c_str()), cJSON_Delete);
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, doc.get()) {
    Request r;
    r.service = Str(item, "service");
    r.address = Str(item, "address");
    r.peer = Str(item, "peer");
    r.port = static_cast<int>(Num(item, "port"));
    r.tls = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(item, "tls"));
    r.method = Text(item, "method");
    r.target = Text(item, "target");
    r.path = Text(item, "path");
    r.version = Str(item, "version");
    const cJSON* pair = nullptr;
    // Headers come as an array of [name, value] pairs, which preserves repeated names and their
    // order.
    cJSON_ArrayForEach(pair, cJSON_GetObjectItemCaseSensitive(item, "headers")) {
      const cJSON* name = cJSON_GetArrayItem(pair, 0);
      const cJSON* value = cJSON_GetArrayItem(pair, 1);
      if (cJSON_IsString(name) && cJSON_IsString(value)) r.headers.emplace_back(name->valuestring, value->valuestring);
    }
    r.head = Text(item, "head");
    r.body = Text(item, "body");
    r.status = static_cast<int>(Num(item, "status"));
    r.bytes_sent = static_cast<uint64_t>(Num(item, "bytes_sent"));
    r.cut = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(item, "cut"));
    r.complete = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(item, "complete"));
    r.arrival = static_cast<uint64_t>(Num(item, "arrival"));
    out.push_back(std::move(r));
  }
  // Requests are recorded when their answers end, so a short later one can precede a long earlier
  // one. Sorting by arrival lets tests index them in the order they were made.
  std::stable_sort(out.begin(), out.end(), [](const Request& a, const Request& b) { return a.arrival < b.arrival; });
  return out;
}

bool VendorSim::Reset() const {
  std::string body;
  return Control("POST", "/_sim/reset", "", &body) == 200;
}

bool VendorSim::SetScenario(const std::string& json, std::string* error) const {
  std::string body;
  int status = Control("POST", "/_sim/scenario", json, &body);
  if (status == 200) return true;
  // With a negative status there is no reply to quote; otherwise the simulator's response body is
  // the error text.
  if (error) *error = status < 0 ? "control request failed" : body;
  return false;
}

int VendorSim::Control(const std::string& method, const std::string& target, const std::string& body,
                       std::string* response, int timeout_ms) const {
  response->clear();
  if (!ok_ || control_port_ <= 0) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(control_port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  for (size_t sent = 0; ok && sent < request.size();) {
    // send may take just part of the request, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the peer into an error instead of a SIGPIPE that would kill the test.
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    ok = n > 0;
    if (ok) sent += static_cast<size_t>(n);
  }
  std::string reply;
  // One deadline covers the whole reply, so a slow trickle of data cannot extend it.
  int64_t deadline = NowMs() + timeout_ms;
  while (ok) {
    int64_t left = deadline - NowMs();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
      ok = false;
      break;
    }
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // End of file is the normal end of a reply, since the request asks for "Connection: close";
    // the reply's own length header is not consulted. A timeout, by contrast, clears ok and
    // discards what was read.
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t end = reply.find("\r\n\r\n");
  // The prefix is 9 characters long, so for "HTTP/1.1 200 OK" atoi starts at the "2" and stops at
  // the blank, giving 200.
  if (!ok || reply.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) return -1;
  *response = reply.substr(end + 4);
  return std::atoi(reply.c_str() + 9);
}

}  // namespace qel::test
