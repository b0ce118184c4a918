// The floor under the daemon's cost of sending one event to many streams:
// the same bytes written to the same number of loopback sockets by a bare
// program, one writev per socket (chunk header, event, CRLF), as the
// daemon's streams write them.
//
// bench/daemon/scale.py runs it beside the daemon and reads it as it reads
// the daemon: it connects its streams, sends one line per event on stdin and
// takes this process's CPU time from /proc.
//
// usage: sse_reference BYTES   (what one write sends: chunk header, event and
// CRLF together, as measured on the daemon's streams)
// Prints "port N" once listening on 127.0.0.1; then each connection is
// accepted (its request is left unread) and every line read from stdin sends
// one event to every connection. Ends at the end of stdin.
//
// Environment: SSE_REFERENCE_THREADS (writer threads; 1). With more than
// one, the connections are shared out among that many threads, woken
// together for each line (the main thread waits for them before it reads
// on): the floor for a daemon whose runtime writes with as many threads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <barrier>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Event {
  std::string text;
  char head[24];
  int head_len = 0;
};

void send_to(const Event& event, int fd) {
  iovec iov[3] = {{const_cast<char*>(event.head), static_cast<std::size_t>(event.head_len)},
                  {const_cast<char*>(event.text.data()), event.text.size()},
                  {const_cast<char*>("\r\n"), 2}};
  if (::writev(fd, iov, 3) < 0 && errno != EAGAIN) std::perror("sse_reference: writev");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sse_reference BYTES\n");
    return 2;
  }
  const std::size_t size = std::max<std::size_t>(std::strtoul(argv[1], nullptr, 10), 40);
  // The chunk header of an event under 4 KiB takes 5 bytes ("NNN\r\n").
  Event event;
  event.text = "id: 1\nevent: core\ndata: " + std::string(size - 5 - 2 - 26, 'x') + "\n\n";
  event.head_len = std::snprintf(event.head, sizeof event.head, "%zx\r\n", event.text.size());
  const char* threads_text = std::getenv("SSE_REFERENCE_THREADS");
  const long writers = std::max(1L, threads_text != nullptr ? std::strtol(threads_text, nullptr, 10) : 1L);

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 4096) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("sse_reference: listen");
    return 1;
  }
  std::printf("port %d\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  std::vector<int> streams;
  // With helpers, thread t (the main one is 0) writes every writers-th
  // connection from t. The streams only change between a line's barriers.
  std::barrier go(writers);
  std::barrier done(writers);
  bool ending = false;
  std::vector<std::jthread> helpers;
  for (long t = 1; t < writers; ++t) {
    helpers.emplace_back([&, t] {
      for (;;) {
        go.arrive_and_wait();
        if (ending) return;
        for (std::size_t i = static_cast<std::size_t>(t); i < streams.size(); i += static_cast<std::size_t>(writers)) {
          send_to(event, streams[i]);
        }
        done.arrive_and_wait();
      }
    });
  }
  pollfd fds[2] = {{listener, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::perror("sse_reference: poll");
      std::exit(1);  // the helpers wait at a barrier: not joined
    }
    if (fds[0].revents & POLLIN) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd >= 0) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        streams.push_back(fd);
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[256];
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '\n') continue;
        go.arrive_and_wait();
        for (std::size_t j = 0; j < streams.size(); j += static_cast<std::size_t>(writers)) send_to(event, streams[j]);
        done.arrive_and_wait();
      }
    }
  }
  ending = true;
  go.arrive_and_wait();
  helpers.clear();
  for (const int fd : streams) ::close(fd);
  ::close(listener);
  return 0;
}
