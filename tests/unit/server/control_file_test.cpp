// control.json and the pair client: the private file, reading it back, the
// hand-made HTTP exchange against a scripted server.
#include "server/daemon/control_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "temp_dir.h"

namespace jov::server::daemon {
namespace {

using testing::TempDir;

// Every test starts from this one value; its fields line up, in order, with the keys of
// kSampleText, so writing it must produce that text byte for byte.
ControlFile sample() {
  return ControlFile{"srv_1", "vize",         "127.0.0.1", "loopback", "http://127.0.0.1:8787",
                     8787,    "jovadmin_abc", 4242,        "/data",    true};
}

// The exact bytes expected on disk: two-space indent, keys in field order, and no newline after
// the closing brace.
constexpr std::string_view kSampleText =
    "{\n"
    "  \"server_id\": \"srv_1\",\n"
    "  \"display_name\": \"vize\",\n"
    "  \"bind\": \"127.0.0.1\",\n"
    "  \"bind_class\": \"loopback\",\n"
    "  \"url\": \"http://127.0.0.1:8787\",\n"
    "  \"port\": 8787,\n"
    "  \"admin_token\": \"jovadmin_abc\",\n"
    "  \"pid\": 4242,\n"
    "  \"data_dir\": \"/data\",\n"
    "  \"auth_required\": true\n"
    "}";

// Reads in binary so the comparison sees every byte as written; a file that cannot be opened
// yields an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat reports on a link itself rather than its target, so a link left at the path shows up. The
// mask drops the file-type bits and keeps only permission and setuid/setgid/sticky bits. Because
// EXPECT does not stop the test, a failed lstat returns 0 from the zeroed struct.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Writing into a directory that does not exist yet must create both "nested" and "data", leave no
// temporary file behind, and produce exactly kSampleText, which reads back equal to sample().
TEST(ControlFileTest, WritesAPrivatePrettyFileAndReadsItBack) {
  TempDir dir;
  const auto data = dir.path() / "nested" / "data";
  ASSERT_TRUE(write_control_file(data, sample()));
  EXPECT_EQ(slurp(data / "control.json"), kSampleText);
  EXPECT_EQ(mode_of(data / "control.json"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(data / "control.json.tmp"));
  EXPECT_EQ(read_control_file(data), sample());

  // A stale temporary file that others could read is made private before
  // the token is written into it.
  dir.write("nested/data/control.json.tmp", "old");
  // Mode 0644 on the stale file means the later check for 0600 only passes if the writer tightens
  // it.
  ASSERT_EQ(::chmod((data / "control.json.tmp").c_str(), 0644), 0);
  ASSERT_TRUE(write_control_file(data, sample()));
  EXPECT_EQ(mode_of(data / "control.json"), 0600u);

  // The second removal has nothing to remove and must not fail. The read afterwards reports the
  // system's text for the missing file.
  remove_control_file(data);
  EXPECT_FALSE(std::filesystem::exists(data / "control.json"));
  remove_control_file(data);  // nothing there: ignored
  EXPECT_EQ(read_control_file(data).error(), "No such file or directory");
}

// A link planted at the temporary name is removed, never written through;
// one at control.json is replaced by the rename.
TEST(ControlFileTest, DoesNotWriteThroughAPlantedLink) {
  // Each name gets a fresh directory. symlink_status does not follow links, so the check below
  // proves control.json ends up as a real file and "victim" keeps its contents.
  for (const std::string name : {"control.json.tmp", "control.json"}) {
    TempDir dir;
    dir.write("victim", "keep");
    std::filesystem::create_symlink(dir.path() / "victim", dir.path() / name);
    ASSERT_TRUE(write_control_file(dir.path(), sample())) << name;
    EXPECT_EQ(dir.read("victim"), "keep") << name;
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir.path() / "control.json"))) << name;
    EXPECT_EQ(mode_of(dir.path() / "control.json"), 0600u) << name;
    EXPECT_EQ(read_control_file(dir.path()), sample()) << name;
  }
}

// The reader takes only a regular file of bounded size: a FIFO held `vize
// pair` for good, a link was followed.
TEST(ControlFileTest, ReadsOnlyARegularFile) {
  TempDir dir;
  // Made with mode 0600, so only the node type, not its permissions, can make the reader refuse
  // it.
  ASSERT_EQ(::mkfifo((dir.path() / "control.json").c_str(), 0600), 0);
  EXPECT_EQ(read_control_file(dir.path()).error(), "not a regular file");
  std::filesystem::remove(dir.path() / "control.json");
  // The link target is a valid control file, so the refusal below comes from the link alone and
  // not from bad content.
  ASSERT_TRUE(write_control_file(dir.path() / "real", sample()));
  std::filesystem::create_symlink(dir.path() / "real" / "control.json", dir.path() / "control.json");
  EXPECT_EQ(read_control_file(dir.path()).error(), "a symbolic link");
  std::filesystem::remove(dir.path() / "control.json");
  // 1<<20 is 1048576; one byte more is the smallest size that must be refused.
  dir.write("control.json", std::string((1 << 20) + 1, ' '));
  EXPECT_EQ(read_control_file(dir.path()).error(), "larger than 1048576 bytes");
}

TEST(ControlFileTest, ReportsWhatIsWrongWithTheFile) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string full(kSampleText);
  std::string no_pid = full;
  no_pid.erase(no_pid.find("  \"pid\""), std::string_view("  \"pid\": 4242,\n").size());
  const std::vector<Case> cases = {
      {no_pid, "missing field `pid` at line 11 column 1"},
      {"{\"server_id\":\"a\"}", "missing field `display_name` at line 1 column 17"},
      {"5", "invalid type: integer `5`, expected struct ControlFile at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct ControlFile at line 1 column 3"},
      {std::string(full).replace(full.find("8787,"), 4, "70000"),
       "invalid value: integer `70000`, expected u16 at line 7 column 15"},
      {std::string(full).replace(full.find("4242"), 4, "-1"),
       "invalid value: integer `-1`, expected u32 at line 9 column 11"},
      {"{\"pid\":1,\"pid\":2}", "duplicate field `pid` at line 1 column 17"},
      {"{\"pid\": [1,", "EOF while parsing a value at line 1 column 12"},
  };
  // ASSERT_FALSE comes before error(), since calling error() on a std::expected that holds a value
  // is undefined.
  for (const Case& c : cases) {
    TempDir dir;
    dir.write("control.json", c.text);
    auto got = read_control_file(dir.path());
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error(), c.error) << c.text;
  }
  // Unknown keys are ignored; trailing text is not.
  TempDir dir;
  // Inserting at index 1 puts the extra key right after the opening brace, so the text stays valid
  // JSON.
  dir.write("control.json", std::string(full).insert(1, "\"extra\": [1],"));
  EXPECT_EQ(read_control_file(dir.path()), sample());
  dir.write("control.json", full + " x");
  EXPECT_FALSE(read_control_file(dir.path()));
}

// Header names come back lowercased, and a line with no colon is dropped. Only the first colon
// splits, and whitespace around name and value is trimmed, so "X-Thing :  a: b " gives "x-thing" =
// "a: b". The body is everything after the first blank line, later blank lines included.
TEST(HttpResponseTest, SplitsTheHeadFromTheBody) {
  auto res = parse_http_response(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nno colon here\r\n"
      "X-Thing :  a: b \r\n\r\n{\"code\":1}\r\n\r\nrest");
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->headers, (Headers{{"content-type", "application/json"}, {"x-thing", "a: b"}}));
  EXPECT_EQ(res->body, "{\"code\":1}\r\n\r\nrest");

  struct Case {
    std::string raw;
    std::string error;  // empty: parses
  };
  // A status line needs a numeric code after the version. 70000 is rejected, while a leading '+'
  // and a missing reason phrase are accepted.
  const std::vector<Case> cases = {
      {"", "malformed HTTP response (no header terminator)"},
      {"HTTP/1.1 200 OK\r\n", "malformed HTTP response (no header terminator)"},
      {"HTTP/1.1 OK\r\n\r\n", "malformed HTTP status line \"HTTP/1.1 OK\""},
      {"HTTP/1.1 70000 Big\r\n\r\n", "malformed HTTP status line \"HTTP/1.1 70000 Big\""},
      {"HTTP/1.1\r\n\r\n", "malformed HTTP status line \"HTTP/1.1\""},
      {"HTTP/1.1 +403 Forbidden\r\n\r\n", ""},
      {"HTTP/1.0  204\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    auto got = parse_http_response(c.raw);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.raw;
    } else {
      ASSERT_FALSE(got) << c.raw;
      EXPECT_EQ(got.error(), c.error) << c.raw;
    }
  }
  // Given only the header map, this looks for "chunked" as a case-insensitive, comma-separated
  // token of transfer-encoding. The same word under another header does not count.
  EXPECT_TRUE(header_contains({{"transfer-encoding", "gzip, Chunked"}}));
  EXPECT_FALSE(header_contains({{"content-length", "chunked"}}));
}

// Sizes are hex, and a ';' extension after a size is skipped. In the first case 5 bytes give {"cod
// and 7 give e":"X"}; the zero chunk ends the body, and the trailer after it is ignored. "A" is
// 10. A body that stops before the zero chunk finds no size line. Seventeen hex digits overflow 64
// bits, while FFFFFFFFFFFFFFFF fits but runs past the data, so it counts as truncated.
TEST(HttpResponseTest, DecodesChunkedBodies) {
  struct Case {
    std::string body;
    std::expected<std::string, std::string> decoded;
  };
  const std::vector<Case> cases = {
      {"5\r\n{\"cod\r\n7;ext=1\r\ne\":\"X\"}\r\n0\r\nTrailer: y\r\n\r\n", "{\"code\":\"X\"}"},
      {"A\r\n0123456789\r\n0\r\n", "0123456789"},
      {"+2\r\nab\r\n0\r\n\r\n", "ab"},
      {"", std::unexpected("malformed chunked response (no size line)")},
      {"5\r\nabcde\r\n", std::unexpected("malformed chunked response (no size line)")},
      {"zz\r\n", std::unexpected("malformed chunk size \"zz\": invalid digit found in string")},
      {" \r\n", std::unexpected("malformed chunk size \"\": cannot parse integer from empty string")},
      {"10000000000000000\r\n", std::unexpected("malformed chunk size \"10000000000000000\": number too large to fit "
                                                "in target type")},
      {"FFFFFFFFFFFFFFFF\r\nab", std::unexpected("truncated chunked response")},
      {"5\r\nabc\r\n", std::unexpected("truncated chunked response")},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_chunked(c.body), c.decoded) << c.body;
}


// A one-connection server on 127.0.0.1 that records the request and sends a
// canned answer.
class ScriptedServer {
 public:
  // Binding with a zeroed port lets the kernel choose a free one, which getsockname then reads
  // back. The thread serves exactly one connection: it reads until the blank line that ends the
  // request head, sends the canned answer whole, then closes, so the client sees end of stream.
  explicit ScriptedServer(std::string answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("scripted server");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, answer = std::move(answer)] {
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      char buf[4096];
      while (request_.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        request_.append(buf, static_cast<std::size_t>(n));
      }
      (void)::write(conn, answer.data(), answer.size());
      ::close(conn);
    });
  }
  // Shutting down the listening socket wakes an accept that is still blocked when no client ever
  // connected. accept then fails, the thread returns, and join can finish.
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Once the exchange is over.
  const std::string& request() {
    // Joining first means request_ is complete and no longer being written by the thread.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  // Written only by the server thread; read only after it has been joined.
  std::string request_;
};

// Only the URL changes, so the request still carries the token "jovadmin_abc".
ControlFile pointing_at(std::string url) {
  ControlFile f = sample();
  f.url = std::move(url);
  return f;
}

// The code arrives split across chunks: 6 bytes give {"code, and hex 13 (19 bytes) give the rest,
// so decoding must join them before the JSON is read. The expected request shows the exact head
// the client sends, with an empty body and Connection: close.
TEST(PairClientTest, SendsTheTokenAndReadsTheCode) {
  ScriptedServer server(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "6\r\n{\"code\r\n13\r\n\":\"ABCD-EFGH-JKMN\"}\r\n0\r\n\r\n");
  const std::string addr = fmt::format("127.0.0.1:{}", server.port());
  auto code = request_new_pairing_code(pointing_at("http://" + addr));
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, "ABCD-EFGH-JKMN");
  EXPECT_EQ(server.request(), fmt::format("POST /api/local/pairing-code HTTP/1.1\r\nHost: {}\r\n"
                                          "x-jov-local-token: jovadmin_abc\r\nContent-Length: 0\r\n"
                                          "Connection: close\r\n\r\n",
                                          addr));
}

// The errors are matched by prefix because the JSON parser's own detail follows "not JSON: ". In
// the 403 case the whole body appears in the message even though Content-Length says 2.
TEST(PairClientTest, ReportsEveryWayItCanFail) {
  struct Case {
    std::string answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\n\r\n{\"v\":5,\"error\":\"bad_admin_token\"}",
       "pairing rotation failed with HTTP 403: {\"v\":5,\"error\":\"bad_admin_token\"}"},
      {"HTTP/1.1 200 OK\r\n\r\n{\"code\":7}", "pairing response did not contain a code"},
      {"HTTP/1.1 200 OK\r\n\r\n[\"code\"]", "pairing response did not contain a code"},
      {"HTTP/1.1 200 OK\r\n\r\nnot json", "pairing response was not JSON: "},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "truncated chunked response"},
      {"garbage", "malformed HTTP response (no header terminator)"},
  };
  for (const Case& c : cases) {
    ScriptedServer server(c.answer);
    auto code = request_new_pairing_code(pointing_at(fmt::format("http://127.0.0.1:{}", server.port())));
    ASSERT_FALSE(code) << c.answer;
    EXPECT_TRUE(code.error().starts_with(c.error)) << code.error();
  }
}

TEST(PairClientTest, RefusesUrlsItCannotUse) {
  struct Case {
    std::string url;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"https://127.0.0.1:8787", "control URL must be plain http://, got \"https://127.0.0.1:8787\""},
      {"HTTP://127.0.0.1:8787", "control URL must be plain http://, got \"HTTP://127.0.0.1:8787\""},
      {"http://127.0.0.1:8787/", "invalid control URL \"http://127.0.0.1:8787/\": invalid socket address syntax"},
      {"http://localhost:8787", "invalid control URL \"http://localhost:8787\": invalid socket address syntax"},
      {"http://127.0.0.1", "invalid control URL \"http://127.0.0.1\": invalid socket address syntax"},
      {"http://::1:8787", "invalid control URL \"http://::1:8787\": invalid socket address syntax"},
      {"http://127.0.0.1:65536", "invalid control URL \"http://127.0.0.1:65536\": invalid socket address syntax"},
  };
  for (const Case& c : cases) EXPECT_EQ(request_new_pairing_code(pointing_at(c.url)).error(), c.error) << c.url;

  // Nobody listening: a port bound but never listened on.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::uint16_t port = ntohs(a.sin_port);
  const std::string url = fmt::format("http://127.0.0.1:{}", port);
  EXPECT_EQ(request_new_pairing_code(pointing_at(url)).error(),
            fmt::format("cannot reach jovd at {}: Connection refused", url));
  ::close(fd);
}

}  // namespace
}  // namespace jov::server::daemon
