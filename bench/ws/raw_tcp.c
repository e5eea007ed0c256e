/* The peer of the WebSocket benchmark: lock-step ping-pong of 200-byte
 * messages over a loopback TCP connection, nothing else in the way. */
#include "raw_tcp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kSize = 200 };

/* Loops over short reads; returns -1 on error or end of stream, 0 once all n bytes are in. */
static int read_full(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, buf + got, n - got);
    if (r <= 0) return -1;
    got += (size_t)r;
  }
  return 0;
}

static int write_full(int fd, const char* buf, size_t n) {
  size_t put = 0;
  while (put < n) {
    ssize_t w = write(fd, buf + put, n - put);
    if (w <= 0) return -1;
    put += (size_t)w;
  }
  return 0;
}

/* Echoes whole messages back until either side fails or the client closes, then closes the server
   end. */
static void* echo(void* arg) {
  int fd = *(int*)arg;
  char buf[kSize];
  while (read_full(fd, buf, kSize) == 0 && write_full(fd, buf, kSize) == 0) {
  }
  close(fd);
  return NULL;
}

/* A connected loopback pair with its echo thread started on the server end. */
static int open_pair(pthread_t* t, int* s) {
  /* The address has port 0, so bind takes a free port and getsockname reads it back for connect. */
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(ls, (struct sockaddr*)&a, sizeof a) || listen(ls, 1) ||
      getsockname(ls, (struct sockaddr*)&a, &len))
    return -1;
  /* Connect succeeds before accept because listen already queues it. */
  int c = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(c, (struct sockaddr*)&a, sizeof a)) return -1;
  *s = accept(ls, NULL, NULL);
  close(ls);
  int one = 1;
  /* TCP_NODELAY sends each 200-byte write at once instead of holding it for coalescing. */
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(*s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  pthread_create(t, NULL, echo, s);
  return c;
}

/* Closing the client ends the echo thread's read, so the join returns. */
static void close_pair(int c, pthread_t t) {
  close(c);
  pthread_join(t, NULL);
}

static double seconds_between(const struct timespec* t0, const struct timespec* t1) {
  return (double)(t1->tv_sec - t0->tv_sec) + (double)(t1->tv_nsec - t0->tv_nsec) / 1e9;
}

double raw_tcp_roundtrip_us(int rounds) {
  pthread_t t;
  int s;
  int c = open_pair(&t, &s);
  if (c < 0) return -1;
  char buf[kSize];
  memset(buf, 'p', kSize);
  for (int i = 0; i < rounds / 10; ++i) { /* warm-up */
    write_full(c, buf, kSize);
    read_full(c, buf, kSize);
  }
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  /* Each round waits for its echo, so the figure is the mean round trip: 10000 rounds in 0.2 s
     give 20 us. */
  for (int i = 0; i < rounds; ++i) {
    if (write_full(c, buf, kSize) || read_full(c, buf, kSize)) return -1;
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  close_pair(c, t);
  return seconds_between(&t0, &t1) * 1e6 / rounds;
}

double raw_tcp_pipelined_msgs_per_s(long count, int window) {
  pthread_t t;
  int s;
  int c = open_pair(&t, &s);
  if (c < 0) return -1;
  char buf[kSize] = {'p'};
  long sent = 0, got = 0;
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  while (got < count) {
    /* Keeps up to window messages unanswered, then reads one echo before refilling. */
    while (sent - got < window && sent < count) {
      if (write_full(c, buf, kSize)) return -1;
      ++sent;
    }
    if (read_full(c, buf, kSize)) return -1;
    ++got;
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  close_pair(c, t);
  return count / seconds_between(&t0, &t1);
}
