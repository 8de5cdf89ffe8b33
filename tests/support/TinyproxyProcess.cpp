/*
 * Starts tinyproxy as a child process and reads its log back to tell which requests went through
 * it. Start picks the port, writes the configuration, forks and polls until the port accepts. Only
 * then does it set pid_, which tells the destructor whether there is a child to stop. The log path
 * is fixed before the fork, so failure messages can quote the log, and Requests parses that log
 * afresh on each call.
 */
#include "tests/support/TinyproxyProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "tests/support/NginxProcess.h"
#include "tests/support/Sandbox.h"

extern char** environ;

namespace qel::test {
namespace {

bool Accepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
  close(fd);
  return ok;
}

}  // namespace

bool TinyproxyProcess::Start(const std::string& folder, const Options& options, std::string* failure) {
  port_ = FreeLoopbackPort();
  if (port_ == 0) {
    *failure = "no free port";
    return false;
  }
  mkdir(folder.c_str(), 0755);
  log_ = folder + "/tinyproxy.log";
  const std::string conf = folder + "/tinyproxy.conf";
  std::string text = "Port " + std::to_string(port_) +
                     "\nListen 127.0.0.1\nTimeout 30\nMaxClients 64\nAllow 127.0.0.1\nLogLevel Info\n"
                     "LogFile \"" + log_ + "\"\n";
  if (!options.user.empty()) text += "BasicAuth " + options.user + " " + options.password + "\n";
  Sandbox::WriteFile(conf, text);
  const std::string hosts = options.hostsFile.empty() ? std::string() : folder + "/hosts";
  if (!hosts.empty()) {
    Sandbox::WriteFile(hosts, "127.0.0.1 localhost\n" + Sandbox::ReadFile(options.hostsFile));
  }
  const char* argv[] = {"tinyproxy", "-d", "-c", conf.c_str(), nullptr};
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may die between fork and prctl, and then no death signal would ever come. A
    // changed parent id reveals that case.
    if (getppid() != parent) _exit(127);
    // The order matters: the mounts are made private before the bind, or the bind over /etc/hosts
    // could propagate to the rest of the system. Status 126 lets the parent tell a failure here
    // from a failed exec, which gives 127.
    if (!hosts.empty() && (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                           mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)) {
      _exit(126);
    }
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execve("/usr/bin/tinyproxy", const_cast<char**>(argv), environ);
    _exit(127);
  }
  if (pid < 0) {
    *failure = "tinyproxy cannot be started";
    return false;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    // This waitpid also reaps the child, so pid_ stays -1 and the destructor has nothing left to
    // stop.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      *failure = WIFEXITED(status) && WEXITSTATUS(status) == 126
                     ? std::string("the proxy's /etc/hosts cannot be set up (needs root)")
                     : "tinyproxy exited: " + Sandbox::ReadFile(log_);
      return false;
    }
    if (Accepts(port_)) {
      pid_ = pid;
      return true;
    }
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  *failure = "tinyproxy did not listen: " + Sandbox::ReadFile(log_);
  return false;
}

std::string TinyproxyProcess::ProxyUrl(const std::string& user, const std::string& password) const {
  std::string credentials = user.empty() ? std::string() : user + ":" + password + "@";
  return "http://" + credentials + "127.0.0.1:" + std::to_string(port_);
}

std::string TinyproxyProcess::Log() const { return Sandbox::ReadFile(log_); }

std::vector<std::string> TinyproxyProcess::Requests() const {
  std::vector<std::string> out;
  std::istringstream lines(Log());
  const std::string marker = "): ";
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("Request (file descriptor ");
    if (at == std::string::npos) continue;
    const size_t from = line.find(marker, at);
    if (from == std::string::npos) continue;
    std::string request = line.substr(from + marker.size());
    const size_t version = request.rfind(" HTTP/");
    if (version != std::string::npos) request.erase(version);
    out.push_back(request);
  }
  return out;
}

TinyproxyProcess::~TinyproxyProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  // 500 rounds of 10 ms give the proxy about 5 s to end on SIGTERM. The waitpid after SIGKILL
  // blocks, so no zombie remains.
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) return;
    usleep(10000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
}

}  // namespace qel::test
