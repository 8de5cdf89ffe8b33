// The WAN benchmark's link: forwards Ethernet frames between two interfaces
// (raw packet sockets, in a namespace of their own), each direction delayed
// by half the round trip, optionally limited to a rate (a FIFO queue of
// bounded length, so a full queue drops like a router) and with random loss.
//
//   linkshaper IF_A IF_B RTT_MS RATE_MBIT LOSS_PERCENT [QUEUE_KIB]
//   RATE_MBIT 0: no limit; QUEUE_KIB: queue bound per direction (default:
//   the bandwidth-delay product, at least 256 KiB; 64 MiB without a limit).
// Prints the frames and bytes forwarded and dropped per direction on SIGTERM.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kFrame = 2048 };

typedef struct {
  int64_t due_ns;
  uint16_t len;
  unsigned char data[kFrame];
} Frame;

typedef struct {
  Frame* ring;
  size_t cap, head, count, bytes, limit_bytes;
  int64_t wire_free_ns;  // when the limited link can start the next frame
  uint64_t sent, sent_bytes, dropped, lost;
} Queue;

static volatile sig_atomic_t g_stop = 0;
static void OnSignal(int sig) { (void)sig; g_stop = 1; }

static int64_t NowNs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int OpenRaw(const char* name) {
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK, htons(ETH_P_ALL));
  if (fd < 0) return -1;
  struct sockaddr_ll sll;
  memset(&sll, 0, sizeof sll);
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = (int)if_nametoindex(name);
  if (sll.sll_ifindex == 0 || bind(fd, (struct sockaddr*)&sll, sizeof sll) != 0) return -1;
  int size = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  return fd;
}

int main(int argc, char** argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: linkshaper IF_A IF_B RTT_MS RATE_MBIT LOSS_PERCENT [QUEUE_KIB]\n");
    return 2;
  }
  const double rtt_ms = atof(argv[3]), rate_mbit = atof(argv[4]), loss = atof(argv[5]) / 100.0;
  const int64_t one_way_ns = (int64_t)(rtt_ms * 1e6 / 2);
  size_t limit = rate_mbit > 0 ? (size_t)(rate_mbit * 1e6 / 8 * rtt_ms / 1000) : (size_t)64 << 20;
  if (rate_mbit > 0 && limit < (256u << 10)) limit = 256u << 10;
  if (argc > 6) limit = (size_t)atol(argv[6]) << 10;
  int fds[2] = {OpenRaw(argv[1]), OpenRaw(argv[2])};
  if (fds[0] < 0 || fds[1] < 0) {
    perror("linkshaper: raw socket");
    return 1;
  }
  Queue q[2];  // q[i]: frames read on fds[i], written to fds[1 - i]
  for (int i = 0; i < 2; ++i) {
    memset(&q[i], 0, sizeof q[i]);
    q[i].cap = limit / 64 + 64;
    if (q[i].cap > 65536) q[i].cap = 65536;
    q[i].limit_bytes = limit;
    q[i].ring = malloc(q[i].cap * sizeof(Frame));
    if (!q[i].ring) return 1;
  }
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  srand48((long)NowNs());
  while (!g_stop) {
    // Send what is due.
    int64_t now = NowNs(), next = now + 100000000;
    for (int i = 0; i < 2; ++i) {
      Queue* s = &q[i];
      while (s->count) {
        Frame* f = &s->ring[s->head];
        if (f->due_ns > now) {
          if (f->due_ns < next) next = f->due_ns;
          break;
        }
        if (send(fds[1 - i], f->data, f->len, 0) < 0 && (errno == EAGAIN || errno == ENOBUFS)) {
          if (now + 50000 < next) next = now + 50000;
          break;
        }
        s->sent++;
        s->sent_bytes += f->len;
        s->bytes -= f->len;
        s->head = (s->head + 1) % s->cap;
        s->count--;
      }
    }
    struct pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    int64_t wait = next - NowNs();
    if (wait < 0) wait = 0;
    struct timespec ts = {wait / 1000000000LL, wait % 1000000000LL};
    if (ppoll(p, 2, &ts, NULL) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      for (int n = 0; n < 256; ++n) {
        Queue* s = &q[i];
        unsigned char buf[kFrame];
        struct sockaddr_ll from;
        socklen_t fl = sizeof from;
        ssize_t len = recvfrom(fds[i], buf, sizeof buf, MSG_TRUNC, (struct sockaddr*)&from, &fl);
        if (len < 0) break;
        if (from.sll_pkttype == PACKET_OUTGOING) continue;  // our own sends
        if (len > kFrame) {  // an offloaded super-frame: offloads must be off
          s->dropped++;
          continue;
        }
        if (loss > 0 && drand48() < loss) {
          s->lost++;
          continue;
        }
        if (s->count == s->cap || s->bytes + (size_t)len > s->limit_bytes) {
          s->dropped++;
          continue;
        }
        const int64_t t = NowNs();
        int64_t due = t + one_way_ns;
        if (rate_mbit > 0) {
          // The frame leaves the wire after those queued before it.
          int64_t start = s->wire_free_ns > t ? s->wire_free_ns : t;
          s->wire_free_ns = start + (int64_t)((len + 24) * 8 * 1000.0 / rate_mbit);
          due = s->wire_free_ns + one_way_ns;
        }
        Frame* f = &s->ring[(s->head + s->count) % s->cap];
        f->due_ns = due;
        f->len = (uint16_t)len;
        memcpy(f->data, buf, (size_t)len);
        s->count++;
        s->bytes += (size_t)len;
      }
    }
  }
  for (int i = 0; i < 2; ++i) {
    fprintf(stderr, "linkshaper %s->%s: %llu frames, %llu bytes, %llu dropped at the queue, %llu lost\n",
            argv[1 + i], argv[2 - i], (unsigned long long)q[i].sent, (unsigned long long)q[i].sent_bytes,
            (unsigned long long)q[i].dropped, (unsigned long long)q[i].lost);
  }
  return 0;
}
