// Event fan-out latency: opens N event streams, then publishes one event at a
// time and measures, for every stream, how long the event took to arrive.
//
// usage: sse_fanout_client HOST PORT PID [STREAMS] [ROUNDS]
//        sse_fanout_client --reference PROGRAM [STREAMS] [ROUNDS]
//        sse_fanout_client --drain HOST PORT STREAMS
// Environment: FANOUT_TIMEOUT_MS (per round; 10000), FANOUT_GAP_MS (pause
// between rounds, reading on; 50), FANOUT_QUIET_MS (how long every stream
// must stay silent before the rounds begin; 300), FANOUT_EVENT_BYTES (what
// the floor program writes per event; 210), FANOUT_CLIENT_THREADS (readers;
// 1), FANOUT_RING_EVENTS (against the daemon: events published before the
// streams open, which every stream replays from the ring when it opens; 0).
//
// Against the daemon (PID is its process, read from /proc), every round
// writes one refused command on a connection of its own, made beforehand: a
// direct thread for an agent that does not exist, which the daemon answers
// and follows with one small "error" event to every stream. With
// --reference, PROGRAM (bench/sse_reference) is started here and writes an
// event of the daemon's size to every connection for each line on its
// standard input: the floor, measured by the same client in the same
// conditions.
//
// t0 is the moment just before the trigger is written (the command's request
// or the floor program's line); a stream's delivery is the moment the read
// that completed its first new "id: " line returned. Each stream counts once
// per round, whatever else it reads. A round in which a stream reads nothing
// new before the timeout, or reads an event other than the round's, fails
// the run (exit status 1, no figures), as does any stream that cannot be
// opened.
//
// With --drain, the client only opens the streams, waits for them to fall
// quiet, prints "open", then reads and drops whatever comes until its
// standard input ends, and prints "bytes N" (what every stream read since
// "open", in all): the open streams of another benchmark (stream_latency.py),
// read as a fast client reads them. A resync or a closed stream fails it.
//
// Each reader thread has its share of the streams in a level-triggered epoll
// set of its own and drains each ready stream into one large buffer; the
// main thread writes the triggers and reads the commands' answers. The
// readers meet the main thread at a barrier before and after each round
// (see main). The client's own cost is printed beside the figures: when its
// busiest reader was busy nearly all of a round, the client set the pace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Nanos = std::int64_t;

Nanos now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<Nanos>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

long env_number(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 0) {
    std::fprintf(stderr, "sse_fanout_client: %s must be a non-negative number, not \"%s\"\n", name, text);
    std::exit(2);
  }
  return value;
}

// utime + stime of a process in clock ticks; nullopt when it cannot be read.
std::optional<long long> cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(paren + 1));
  std::string field;
  long long utime = 0;
  long long stime = 0;
  // Fields after the command: state is the first (field 3); utime is 14.
  for (int i = 3; i <= 15 && (fields >> field); ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  if (!fields) return std::nullopt;
  return utime + stime;
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

double client_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Finds "id: " and "event: resync" lines in a byte stream that arrives in
// arbitrary pieces: the unfinished last line of one read is kept for the next.
class LineScanner {
 public:
  struct Found {
    std::optional<std::uint64_t> first_id;  // the first id line of this read
    bool id_unreadable = false;
    bool resync = false;
  };

  Found feed(std::string_view data, std::string& scratch) {
    Found found;
    std::string_view text = data;
    if (carry_len_ > 0) {
      scratch.assign(carry_, carry_len_);
      scratch.append(data);
      text = scratch;
      carry_len_ = 0;
    }
    std::size_t start = 0;
    bool whole = !midline_;  // whether `start` begins a line
    for (;;) {
      const void* nl = std::memchr(text.data() + start, '\n', text.size() - start);
      if (nl == nullptr) break;
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data());
      if (whole) look_at(text.substr(start, end - start), found);
      start = end + 1;
      whole = true;
    }
    const std::size_t rest = text.size() - start;
    if (whole && rest < sizeof carry_) {
      std::memcpy(carry_, text.data() + start, rest);
      carry_len_ = static_cast<unsigned char>(rest);
      midline_ = false;
    } else {
      // A long unfinished line is neither an id nor a resync: skip to its end.
      midline_ = true;
    }
    return found;
  }

 private:
  static void look_at(std::string_view line, Found& found) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("id: ")) {
      if (found.first_id || found.id_unreadable) return;
      const std::string_view digits = line.substr(4);
      std::uint64_t id = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
      if (ec != std::errc() || end != digits.data() + digits.size()) {
        found.id_unreadable = true;
      } else {
        found.first_id = id;
      }
    } else if (line == "event: resync") {
      found.resync = true;
    }
  }

  char carry_[64] = {};
  unsigned char carry_len_ = 0;
  bool midline_ = false;
};

struct Stream {
  int fd = -1;
  enum class State : unsigned char { connecting, awaiting_head, open } state = State::connecting;
  std::string head;              // the response head, until it is complete
  LineScanner scanner;
  int counted_round = -1;        // the last round this stream's delivery was counted in
};

// Ends the run from any thread: nothing measured so far is printed.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "sse_fanout_client: FAILED: %s\n", what.c_str());
  std::_Exit(1);
}

[[noreturn]] void fail_errno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

sockaddr_storage resolve(const std::string& host, const std::string& port, socklen_t& len) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &result); rc != 0) {
    fail("cannot resolve " + host + ": " + ::gai_strerror(rc));
  }
  sockaddr_storage addr{};
  std::memcpy(&addr, result->ai_addr, result->ai_addrlen);
  len = result->ai_addrlen;
  ::freeaddrinfo(result);
  return addr;
}

void raise_file_limit(std::size_t needed) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= needed) return;
  limit.rlim_cur = std::max<rlim_t>(limit.rlim_max, needed);
  if (limit.rlim_max < needed) limit.rlim_max = needed;  // only a privileged process may
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < needed) {
      fail("the file limit (" + std::to_string(limit.rlim_cur) + ") is below the " + std::to_string(needed) +
           " descriptors needed");
    }
  }
}

// The floor program, started with a pipe to its standard input.
struct Reference {
  pid_t pid = -1;
  int in = -1;
  int port = 0;
};

Reference start_reference(const std::string& program, long event_bytes) {
  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) fail_errno("pipe");
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  const std::string bytes = std::to_string(event_bytes);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(bytes.c_str()), nullptr};
  Reference ref;
  const int rc = ::posix_spawn(&ref.pid, program.c_str(), &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) fail("cannot start " + program + ": " + std::strerror(rc));
  ::close(to_child[0]);
  ::close(from_child[1]);
  ref.in = to_child[1];
  std::string line;
  char c = 0;
  while (::read(from_child[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(from_child[0]);
  if (!line.starts_with("port ") || (ref.port = std::atoi(line.c_str() + 5)) <= 0) {
    fail(program + " did not name its port (\"" + line + "\")");
  }
  return ref;
}

double percentile(const std::vector<double>& sorted, double p) {
  // Nearest rank.
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// What a shard read in one round.
struct RoundResult {
  std::vector<Nanos> arrivals;              // one per stream that read the event
  std::optional<std::uint64_t> id;          // the event's id, as its streams read it
  Nanos took = 0;                           // from its start to the last delivery
  Nanos waited = 0;                         // of which inside epoll_wait
};

// A share of the streams with its own epoll set, run by one thread. Between
// the rounds' barriers only that thread touches it; the main thread reads
// `result()` while the shard waits at the barrier.
class Shard {
 public:
  // `http`: the server answers each stream's request with a response head
  // (the daemon); else the bytes are the stream's from the start (the floor
  // program, which never reads the request).
  Shard(sockaddr_storage addr, socklen_t addr_len, std::string host_header, bool http, std::size_t streams)
      : addr_(addr), addr_len_(addr_len), host_header_(std::move(host_header)), http_(http), buffer_(1 << 20),
        streams_(streams) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) fail_errno("epoll_create1");
  }
  Shard(const Shard&) = delete;
  Shard& operator=(const Shard&) = delete;
  ~Shard() {
    for (Stream& s : streams_) {
      if (s.fd >= 0) ::close(s.fd);
    }
    ::close(epoll_);
  }

  // Opens the streams, at most `in_flight` handshakes at a time, and waits
  // for every response head (which must be a 200).
  void open_streams(std::size_t in_flight, Nanos limit) {
    const std::size_t n = streams_.size();
    std::size_t started = 0;
    std::size_t pending = 0;
    const Nanos deadline = now() + limit;
    while (open_ < n) {
      while (started < n && pending < in_flight) {
        start_connect(started++);
        ++pending;
      }
      const int ready = wait(deadline);
      if (ready == 0 && now() >= deadline) {
        fail("only " + std::to_string(open_) + " of " + std::to_string(n) + " streams opened in time");
      }
      for (int i = 0; i < ready; ++i) {
        Stream& s = streams_[events_[i].data.u64];
        const auto before = s.state;
        on_stream_ready(events_[i].data.u64, events_[i].events, -1);
        if (before != Stream::State::open && s.state == Stream::State::open) --pending;
      }
    }
  }

  // Reads until no stream has said anything for `quiet` (the ring's replay to
  // every new stream, and anything else queued before the rounds).
  void settle(Nanos quiet, Nanos limit) {
    const Nanos deadline = now() + limit;
    Nanos last = now();
    while (now() - last < quiet) {
      if (now() >= deadline) fail("the streams did not fall quiet before the rounds");
      const int ready = wait(last + quiet);
      if (ready > 0) last = now();
      for (int i = 0; i < ready; ++i) on_stream_ready(events_[i].data.u64, events_[i].events, -1);
    }
  }

  // One round, begun before the trigger is written: reads until every stream
  // has read a new id line or `timeout` has passed, then goes on reading for
  // `gap`. Each stream counts once.
  void round(int index, Nanos timeout, Nanos gap) {
    result_ = RoundResult{};
    result_.arrivals.reserve(streams_.size());
    const Nanos start = now();
    const Nanos deadline = start + timeout;
    while (result_.arrivals.size() < streams_.size()) {
      const Nanos before = now();
      const int ready = wait(deadline);
      result_.waited += now() - before;
      if (ready == 0 && now() >= deadline) break;
      for (int i = 0; i < ready; ++i) on_stream_ready(events_[i].data.u64, events_[i].events, index);
    }
    result_.took = now() - start;
    const Nanos until = now() + gap;
    while (now() < until) {
      const int ready = wait(until);
      for (int i = 0; i < ready; ++i) on_stream_ready(events_[i].data.u64, events_[i].events, -1);
    }
  }

  // Reads whatever comes until `stop` is set; returns the bytes read.
  std::uint64_t drain(const std::atomic<bool>& stop) {
    const std::uint64_t before = bytes_;
    while (!stop.load(std::memory_order_relaxed)) {
      const int ready = wait(now() + 100'000'000);
      for (int i = 0; i < ready; ++i) on_stream_ready(events_[i].data.u64, events_[i].events, -1);
    }
    return bytes_ - before;
  }

  const RoundResult& result() const { return result_; }
  std::size_t size() const { return streams_.size(); }

 private:
  int wait(Nanos deadline) {
    const Nanos left = deadline - now();
    const int ms = left <= 0 ? 0 : static_cast<int>(std::min<Nanos>((left + 999'999) / 1'000'000, 1000));
    const int ready = ::epoll_wait(epoll_, events_, kMaxEvents, ms);
    if (ready < 0) {
      if (errno == EINTR) return 0;
      fail_errno("epoll_wait");
    }
    return ready;
  }

  void start_connect(std::size_t index) {
    Stream& s = streams_[index];
    s.fd = ::socket(addr_.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.fd < 0) fail_errno("socket");
    if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr_), addr_len_) != 0 && errno != EINPROGRESS) {
      fail_errno("connect");
    }
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN;
    ev.data.u64 = index;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, s.fd, &ev) != 0) fail_errno("epoll_ctl");
  }

  void on_stream_ready(std::uint64_t index, std::uint32_t what, int round) {
    Stream& s = streams_[index];
    if (s.state == Stream::State::connecting) {
      if ((what & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) return;
      int error = 0;
      socklen_t len = sizeof error;
      ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &len);
      if (error != 0) fail(std::string("stream connect: ") + std::strerror(error));
      const std::string request = "GET /api/events HTTP/1.1\r\nHost: " + host_header_ + "\r\n\r\n";
      if (::send(s.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        fail_errno("send of a stream's request");
      }
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = index;
      if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, s.fd, &ev) != 0) fail_errno("epoll_ctl");
      if (http_) {
        s.state = Stream::State::awaiting_head;
      } else {
        s.state = Stream::State::open;
        ++open_;
      }
      return;
    }
    for (;;) {
      const ssize_t n = ::recv(s.fd, buffer_.data(), buffer_.size(), 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        fail_errno("stream recv");
      }
      if (n == 0) fail("a stream was closed by the server");
      bytes_ += static_cast<std::uint64_t>(n);
      const Nanos at = now();
      std::string_view data(buffer_.data(), static_cast<std::size_t>(n));
      if (s.state == Stream::State::awaiting_head) {
        s.head.append(data);
        const auto end = s.head.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (s.head.size() > 16384) fail("a stream's response head is too long");
          continue;
        }
        if (!s.head.starts_with("HTTP/1.1 200")) {
          fail("a stream was refused: " + s.head.substr(0, s.head.find('\r')));
        }
        std::string body = s.head.substr(end + 4);
        s.head = std::string();
        s.state = Stream::State::open;
        ++open_;
        scan(s, body, round, at);
      } else {
        scan(s, data, round, at);
      }
      if (static_cast<std::size_t>(n) < buffer_.size()) return;
    }
  }

  void scan(Stream& s, std::string_view data, int round, Nanos at) {
    const LineScanner::Found found = s.scanner.feed(data, scratch_);
    if (found.resync) fail("a stream was told to resync (it fell behind the ring)");
    if (round < 0 || s.counted_round == round) return;
    if (found.id_unreadable) fail("a stream read an id line that is not a number");
    if (!found.first_id) return;
    if (!result_.id) result_.id = found.first_id;
    if (*result_.id != *found.first_id) {
      fail("round " + std::to_string(round) + ": a stream read event " + std::to_string(*found.first_id) +
           " where others read " + std::to_string(*result_.id));
    }
    s.counted_round = round;
    result_.arrivals.push_back(at);
  }

  static constexpr int kMaxEvents = 1024;

  sockaddr_storage addr_;
  socklen_t addr_len_;
  std::string host_header_;
  bool http_;
  int epoll_ = -1;
  epoll_event events_[kMaxEvents] = {};
  std::vector<char> buffer_;
  std::string scratch_;
  std::vector<Stream> streams_;
  std::size_t open_ = 0;
  std::uint64_t bytes_ = 0;
  RoundResult result_;
};

// The round's command on a connection of its own, made before t0.
class Command {
 public:
  Command(const sockaddr_storage& addr, socklen_t addr_len, const std::string& host_header) {
    fd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail_errno("socket");
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0) fail_errno("command connect");
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // A direct thread for an agent that does not exist: the coordinator
    // answers, then publishes one small "error" event.
    static constexpr std::string_view body =
        R"({"v": 5, "user_id": "", "command": {"type": "create_direct_thread", "agent_id": "bench-nobody", "title": "x"}})";
    request_ = "POST /api/command HTTP/1.1\r\nHost: " + host_header +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + std::string(body);
  }
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  ~Command() { ::close(fd_); }

  void send() {
    if (::send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request_.size())) {
      fail_errno("send of the command");
    }
  }

  // Reads the answer until it is whole (by its Content-Length); it must be a
  // 2xx.
  void await_answer() {
    std::string answer;
    char chunk[4096];
    while (!complete(answer)) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail_errno("the command's answer");
      if (n == 0) fail("the command's connection closed before its answer was whole");
      answer.append(chunk, static_cast<std::size_t>(n));
    }
    if (!answer.starts_with("HTTP/1.1 2")) fail("the command was refused: " + answer.substr(0, answer.find('\r')));
  }

 private:
  static bool complete(const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string lower = answer.substr(0, end);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) fail("the command's answer has no Content-Length");
    const std::size_t length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
    return answer.size() >= end + 4 + length;
  }

  int fd_ = -1;
  std::string request_;
};

// --drain HOST PORT STREAMS: see the top of the file.
int drain_main(const std::vector<std::string>& args) {
  if (args.size() != 4 || std::atol(args[3].c_str()) <= 0) {
    std::fprintf(stderr, "usage: sse_fanout_client --drain HOST PORT STREAMS\n");
    return 2;
  }
  const long streams = std::atol(args[3].c_str());
  const long threads = std::clamp(env_number("FANOUT_CLIENT_THREADS", 1), 1L, streams);
  const Nanos quiet = env_number("FANOUT_QUIET_MS", 300) * 1'000'000;
  ::signal(SIGPIPE, SIG_IGN);
  raise_file_limit(static_cast<std::size_t>(streams) + 64);
  socklen_t addr_len = 0;
  const sockaddr_storage addr = resolve(args[1], args[2], addr_len);
  const std::string host_header = args[1] + ":" + args[2];
  std::vector<std::unique_ptr<Shard>> shards;
  for (long t = 0; t < threads; ++t) {
    const auto share = static_cast<std::size_t>(streams / threads + (t < streams % threads ? 1 : 0));
    shards.push_back(std::make_unique<Shard>(addr, addr_len, host_header, true, share));
  }
  std::atomic<bool> stop = false;
  std::atomic<std::uint64_t> bytes = 0;
  std::barrier opened(threads + 1);
  std::vector<std::jthread> workers;
  for (auto& shard : shards) {
    workers.emplace_back([&, s = shard.get()] {
      s->open_streams(static_cast<std::size_t>(std::max(1L, 256 / threads)), 120'000'000'000);
      s->settle(quiet, 120'000'000'000);
      opened.arrive_and_wait();
      bytes += s->drain(stop);
    });
  }
  opened.arrive_and_wait();
  std::printf("open\n");
  std::fflush(stdout);
  char sink[256];
  while (::read(0, sink, sizeof sink) > 0) {
  }
  stop = true;
  workers.clear();
  std::printf("bytes %llu\n", static_cast<unsigned long long>(bytes.load()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--drain") return drain_main(args);
  const bool reference_mode = !args.empty() && args[0] == "--reference";
  if ((reference_mode && (args.size() < 2 || args.size() > 4)) ||
      (!reference_mode && (args.size() < 3 || args.size() > 5))) {
    std::fprintf(stderr,
                 "usage: sse_fanout_client HOST PORT PID [STREAMS] [ROUNDS]\n"
                 "       sse_fanout_client --reference PROGRAM [STREAMS] [ROUNDS]\n");
    return 2;
  }
  const std::size_t first_count = reference_mode ? 2 : 3;
  const long streams = args.size() > first_count ? std::atol(args[first_count].c_str()) : 1000;
  const long rounds = args.size() > first_count + 1 ? std::atol(args[first_count + 1].c_str()) : 30;
  if (streams <= 0 || rounds <= 0) {
    std::fprintf(stderr, "sse_fanout_client: STREAMS and ROUNDS must be positive\n");
    return 2;
  }
  const Nanos timeout = env_number("FANOUT_TIMEOUT_MS", 10000) * 1'000'000;
  const Nanos gap = env_number("FANOUT_GAP_MS", 50) * 1'000'000;
  const Nanos quiet = env_number("FANOUT_QUIET_MS", 300) * 1'000'000;
  const long event_bytes = env_number("FANOUT_EVENT_BYTES", 210);
  const long threads = std::clamp(env_number("FANOUT_CLIENT_THREADS", 1), 1L, streams);
  const long ring_events = env_number("FANOUT_RING_EVENTS", 0);

  ::signal(SIGPIPE, SIG_IGN);
  raise_file_limit(static_cast<std::size_t>(streams) + 64);

  Reference reference;
  std::string host;
  std::string port;
  pid_t pid = 0;
  if (reference_mode) {
    reference = start_reference(args[1], event_bytes);
    host = "127.0.0.1";
    port = std::to_string(reference.port);
    pid = reference.pid;
  } else {
    host = args[0];
    port = args[1];
    pid = static_cast<pid_t>(std::atol(args[2].c_str()));
  }
  if (!cpu_ticks(pid)) fail("cannot read /proc/" + std::to_string(pid) + "/stat");
  socklen_t addr_len = 0;
  const sockaddr_storage addr = resolve(host, port, addr_len);
  const std::string host_header = host + ":" + port;
  const std::string load_before = load_average();
  const double tick_us = 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));

  if (!reference_mode) {
    for (long e = 0; e < ring_events; ++e) {
      Command command(addr, addr_len, host_header);
      command.send();
      command.await_answer();
    }
  }

  // Each thread opens and settles its own shard, then runs the rounds between
  // two barriers the main thread also waits at: after the first the main
  // thread takes t0 and writes the trigger; at the second every shard is done
  // (or timed out) and its result is the main thread's to read.
  std::vector<std::unique_ptr<Shard>> shards;
  for (long t = 0; t < threads; ++t) {
    const auto share = static_cast<std::size_t>(streams / threads + (t < streams % threads ? 1 : 0));
    shards.push_back(std::make_unique<Shard>(addr, addr_len, host_header, !reference_mode, share));
  }
  std::barrier sync(threads + 1);
  std::vector<std::jthread> workers;
  for (auto& shard : shards) {
    workers.emplace_back([&, s = shard.get()] {
      s->open_streams(static_cast<std::size_t>(std::max(1L, 256 / threads)), 120'000'000'000);
      s->settle(quiet, 120'000'000'000);
      sync.arrive_and_wait();
      for (int r = 0; r < rounds; ++r) {
        sync.arrive_and_wait();
        s->round(r, timeout, gap);
        sync.arrive_and_wait();
      }
    });
  }
  sync.arrive_and_wait();  // every stream open and quiet
  const long rss_open = rss_kib(pid);

  std::vector<double> latencies;
  latencies.reserve(static_cast<std::size_t>(streams * rounds));
  std::vector<double> answers;
  std::vector<double> round_p99;
  std::optional<std::uint64_t> last_id;
  // Per reader, over all rounds: time outside epoll_wait, and in all.
  std::vector<Nanos> busy(shards.size());
  std::vector<Nanos> spent(shards.size());
  const long long cpu_before = *cpu_ticks(pid);
  const double client_before = client_cpu_seconds();
  for (int r = 0; r < rounds; ++r) {
    std::optional<Command> command;
    if (!reference_mode) command.emplace(addr, addr_len, host_header);
    sync.arrive_and_wait();
    const Nanos t0 = now();
    if (command) {
      command->send();
      command->await_answer();
      answers.push_back(static_cast<double>(now() - t0) / 1e6);
    } else if (::write(reference.in, "\n", 1) != 1) {
      fail_errno("write to the floor program");
    }
    sync.arrive_and_wait();

    std::vector<double> round;
    std::optional<std::uint64_t> id;
    for (std::size_t i = 0; i < shards.size(); ++i) {
      const Shard* shard = shards[i].get();
      const RoundResult& result = shard->result();
      if (result.arrivals.size() < shard->size()) {
        std::size_t got = 0;
        for (const auto& s : shards) got += s->result().arrivals.size();
        fail("round " + std::to_string(r) + ": only " + std::to_string(got) + " of " + std::to_string(streams) +
             " streams got the event");
      }
      if (id && *id != *result.id) {
        fail("round " + std::to_string(r) + ": streams read events " + std::to_string(*id) + " and " +
             std::to_string(*result.id));
      }
      id = result.id;
      for (const Nanos at : result.arrivals) round.push_back(static_cast<double>(at - t0) / 1e6);
      busy[i] += result.took - result.waited;
      spent[i] += result.took;
    }
    // Ids only grow on the daemon: an older one means an earlier round's
    // event arrived late and was taken for this one.
    if (!reference_mode && last_id && *id <= *last_id) {
      fail("round " + std::to_string(r) + ": event id " + std::to_string(*id) + " is not newer than the previous " +
           std::to_string(*last_id));
    }
    last_id = id;
    latencies.insert(latencies.end(), round.begin(), round.end());
    std::sort(round.begin(), round.end());
    round_p99.push_back(percentile(round, 99));
  }
  const auto cpu_after = cpu_ticks(pid);
  if (!cpu_after) fail("cannot read /proc/" + std::to_string(pid) + "/stat after the rounds");
  const double client_cpu = client_cpu_seconds() - client_before;
  const double cpu_us = static_cast<double>(*cpu_after - cpu_before) * tick_us;
  workers.clear();
  const std::size_t shards_count = shards.size();
  shards.clear();
  if (reference_mode) {
    ::close(reference.in);
    int status = 0;
    ::waitpid(reference.pid, &status, 0);
  }

  // The commands' own cost with no stream open, to take from the daemon's:
  // measured last, once the streams' ends are dealt with, so that their
  // events are not in the ring every stream replays when it opens; at least
  // 200 of them, the clock ticks being coarse.
  double command_us = 0;
  if (!reference_mode) {
    ::usleep(1'000'000);
    const long commands = std::max(rounds, 200L);
    const auto before = cpu_ticks(pid);
    if (!before) fail("cannot read /proc/" + std::to_string(pid) + "/stat");
    for (long r = 0; r < commands; ++r) {
      Command command(addr, addr_len, host_header);
      command.send();
      command.await_answer();
    }
    command_us = static_cast<double>(*cpu_ticks(pid) - *before) * tick_us / static_cast<double>(commands);
  }

  std::sort(latencies.begin(), latencies.end());
  std::sort(round_p99.begin(), round_p99.end());
  const double deliveries = static_cast<double>(latencies.size());
  std::printf("streams %ld, rounds %ld, deliveries %zu, client threads %ld; load average %s before, %s after\n",
              streams, rounds, latencies.size(), threads, load_before.c_str(), load_average().c_str());
  std::printf("t0: just before the %s is written; delivery: the read completing a stream's new \"id: \" line\n",
              reference_mode ? "floor program's line" : "command's request");
  std::printf("delivery latency ms: p50 %.2f  p90 %.2f  p99 %.2f  max %.2f\n", percentile(latencies, 50),
              percentile(latencies, 90), percentile(latencies, 99), latencies.back());
  std::printf("per-round p99 ms: min %.2f  median %.2f  max %.2f\n", round_p99.front(), percentile(round_p99, 50),
              round_p99.back());
  if (!reference_mode) {
    std::sort(answers.begin(), answers.end());
    std::printf("command answered after ms: p50 %.2f  max %.2f\n", percentile(answers, 50), answers.back());
  }
  std::printf("rss with %ld streams open: %.1f MiB%s\n", streams, static_cast<double>(rss_open) / 1024,
              reference_mode ? ""
                             : (" (each replayed " + std::to_string(ring_events) + " extra events at its start)").c_str());
  if (reference_mode) {
    std::printf("floor cpu per send: %.2f us\n", cpu_us / deliveries);
  } else {
    std::printf("daemon cpu per event per stream: %.2f us (the commands included), %.2f us less the commands alone "
                "(%.0f us each with no stream open)\n",
                cpu_us / deliveries, (cpu_us - command_us * static_cast<double>(rounds)) / deliveries, command_us);
  }
  // A reader busy nearly all of the rounds' time set their pace itself.
  double busiest = 0;
  for (std::size_t i = 0; i < shards_count; ++i) {
    if (spent[i] > 0) busiest = std::max(busiest, static_cast<double>(busy[i]) / static_cast<double>(spent[i]));
  }
  std::printf("client cpu per delivery: %.2f us; busiest reader busy %.0f%% of the rounds' time\n",
              client_cpu * 1e6 / deliveries, busiest * 100);
  return 0;
}
