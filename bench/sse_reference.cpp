// The floor under the daemon's cost of sending one event to many streams:
// the same bytes written to the same number of loopback sockets by a bare
// single-threaded program, one writev per socket (chunk header, event,
// CRLF), as the daemon's streams write them.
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
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sse_reference BYTES\n");
    return 2;
  }
  const std::size_t size = std::max<std::size_t>(std::strtoul(argv[1], nullptr, 10), 40);
  // The chunk header of an event under 4 KiB takes 5 bytes ("NNN\r\n").
  const std::string event = "id: 1\nevent: core\ndata: " + std::string(size - 5 - 2 - 26, 'x') + "\n\n";
  char head[24];
  const int head_len = std::snprintf(head, sizeof head, "%zx\r\n", event.size());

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
  std::string line;
  pollfd fds[2] = {{listener, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::perror("sse_reference: poll");
      return 1;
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
        for (const int fd : streams) {
          iovec iov[3] = {{head, static_cast<std::size_t>(head_len)},
                          {const_cast<char*>(event.data()), event.size()},
                          {const_cast<char*>("\r\n"), 2}};
          if (::writev(fd, iov, 3) < 0 && errno != EAGAIN) std::perror("sse_reference: writev");
        }
      }
    }
  }
  for (const int fd : streams) ::close(fd);
  ::close(listener);
  return 0;
}
