// The stand-in for pkexec that QEL starts in tests (setting
// "elevation_program"): hands its arguments and its standard descriptors to
// the root peer tests/support/ElevationStandIn at the socket named by
// QEL_TEST_ELEVATION_SOCKET and exits with the status the peer returns
// (127 when there is no peer: no authentication agent).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  const char* path = std::getenv("QEL_TEST_ELEVATION_SOCKET");
  sockaddr_un addr{};
  if (!path || std::strlen(path) >= sizeof addr.sun_path || argc < 2) return 127;
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 127;
  std::string payload;
  for (int i = 1; i < argc; ++i) payload += std::string(argv[i]) + '\0';
  iovec iov{payload.data(), payload.size()};
  int stdio[3] = {0, 1, 2};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof stdio)];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof stdio);
  std::memcpy(CMSG_DATA(c), stdio, sizeof stdio);
  if (sendmsg(fd, &msg, 0) < 0) return 127;
  int status = 127;
  if (recv(fd, &status, sizeof status, MSG_WAITALL) != sizeof status) return 127;
  return status;
}
