/*
 * Reads and writes the control file as pretty JSON through one table of required fields, and asks
 * the running daemon it names for a new pairing code. Writing creates the data directory as
 * private and replaces the file whole; reading is bounded in size and places a field error at a
 * line and column of the text. The pairing client parses the file's URL as an exact address and
 * port, connects with a bounded wait, and sends one POST carrying the admin token. It then reads
 * until the daemon closes, parses the status line and headers, decodes a chunked body if one is
 * announced, and takes the string member "code".
 */
#include "server/daemon/control_file.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <limits>

#include "base/text.h"
#include "base/unique_fd.h"
#include "http/message.h"
#include "json/parse.h"
#include "json/shape.h"
#include "server/files/file_io.h"

namespace jov::server::daemon {
namespace {

// Both read_json and write_json go through this table by way of kShape, so a field added here is
// read and written alike; each is required on reading.
constexpr json::Field<ControlFile> kFields[] = {
    json::required<&ControlFile::server_id>("server_id"),
    json::required<&ControlFile::display_name>("display_name"),
    json::required<&ControlFile::bind>("bind"),
    json::required<&ControlFile::bind_class>("bind_class"),
    json::required<&ControlFile::url>("url"),
    json::required<&ControlFile::port>("port"),
    json::required<&ControlFile::admin_token>("admin_token"),
    json::required<&ControlFile::pid>("pid"),
    json::required<&ControlFile::data_dir>("data_dir"),
    json::required<&ControlFile::auth_required>("auth_required"),
};
constexpr json::Shape<ControlFile> kShape{"struct ControlFile", kFields};

// Bounds the connect's poll in milliseconds and, cut to whole seconds, each read and send: 5000
// gives 5 s and 0 µs.
constexpr int kTimeoutMs = 5000;
// What the daemon writes is far smaller (a display name and a path at most
// a few hundred KiB once escaped); a larger file is not one it wrote.
constexpr std::size_t kMaxFileBytes = 1 << 20;

std::string last_os_error() { return files::os_error(errno); }

// A send may take only part of the text, so this loops on what is left; with MSG_NOSIGNAL a closed
// peer fails with EPIPE instead of raising SIGPIPE.
std::expected<void, std::string> send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Only the six ASCII whitespace bytes, whatever the locale.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// An optional "+" then digits of `radix`; Rust-like error texts.
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, unsigned radix) {
  // An empty text and a lone "+" fail with different messages; letters of either case count as
  // digits 10 to 35, so any radix up to 36 works.
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected("invalid digit found in string");
  std::uint64_t n = 0;
  for (char c : text) {
    unsigned d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      d = static_cast<unsigned>(c - 'a') + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = static_cast<unsigned>(c - 'A') + 10;
    } else {
      return std::unexpected("invalid digit found in string");
    }
    if (d >= radix) return std::unexpected("invalid digit found in string");
    // This holds n * radix + d to at most the maximum without overflowing: in radix 10, n =
    // 1844674407370955161 and d = 6 fails, since (max - 6) / 10 is 1844674407370955160, while d =
    // 5 still gives the maximum.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / radix) {
      return std::unexpected("number too large to fit in target type");
    }
    n = n * radix + d;
  }
  return n;
}

// "1.2.3.4:80" or "[::1]:80", nothing more.
std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_socket_address(std::string_view text) {
  const std::string kSyntax = "invalid socket address syntax";
  std::string_view host;
  std::string_view port;
  // With brackets the ':' must follow the ']' directly; without them the last colon splits, so
  // "::1:80" puts "::1" through the IPv4 parse below and fails.
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::unexpected(kSyntax);
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(kSyntax);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // At most five decimal digits, so the parse below cannot fail; a "+" sign is refused here, and
  // 65536 to 99999 are refused next.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::unexpected(kSyntax);
  }
  const std::uint64_t number = *parse_unsigned(port, 10);
  if (number > 65535) return std::unexpected(kSyntax);
  boost::system::error_code ec;
  boost::asio::ip::address address;
  // Only literal addresses: a bracketed host must be IPv6, any other IPv4, so a host name is a
  // syntax error.
  if (text.starts_with('[')) {
    address = boost::asio::ip::make_address_v6(std::string(host), ec);
  } else {
    address = boost::asio::ip::make_address_v4(std::string(host), ec);
  }
  if (ec) return std::unexpected(kSyntax);
  return boost::asio::ip::tcp::endpoint(address, static_cast<std::uint16_t>(number));
}

// Connects within the timeout; the OS error text otherwise.
std::expected<void, std::string> connect_within(int fd, const boost::asio::ip::tcp::endpoint& ep) {
  // The socket is made non-blocking so that poll can bound the connect; an immediate success skips
  // the wait, and SO_ERROR gives the outcome of one still in progress.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return std::unexpected(last_os_error());
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(last_os_error());
    pollfd p{fd, POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&p, 1, kTimeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return std::unexpected(last_os_error());
    // A wait that runs out reads as the text for ETIMEDOUT.
    if (ready == 0) return std::unexpected(files::os_error(ETIMEDOUT));
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(last_os_error());
    if (err != 0) return std::unexpected(files::os_error(err));
  }
  // The original flags come back, so later reads and sends block and are bounded by set_timeouts
  // instead.
  if (::fcntl(fd, F_SETFL, flags) < 0) return std::unexpected(last_os_error());
  return {};
}

std::expected<void, std::string> set_timeouts(int fd) {
  timeval tv{kTimeoutMs / 1000, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

// Reads until the peer closes, which the request's Connection: close makes the end of the
// response; a read that times out fails the whole call.
std::expected<std::string, std::string> read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

bool read_json(json::Reader& r, json::Value& v, ControlFile& out) { return json::read_record(r, v, out, kShape); }

void write_json(json::Writer& w, const ControlFile& x) { json::write_record(w, x, kShape); }

std::string control_file_text(const ControlFile& file) { return json::to_pretty_text(file); }

std::expected<void, std::string> write_control_file(const std::filesystem::path& data_dir, const ControlFile& file) {
  if (auto made = files::create_private_dirs(data_dir); !made) return std::unexpected(made.error());
  return files::replace_file(data_dir / kFileName, control_file_text(file), files::Access::private_, true);
}

std::expected<ControlFile, std::string> read_control_file(const std::filesystem::path& data_dir) {
  // A file larger than kMaxFileBytes is not read at all, and the reason comes from
  // read_regular_file's message.
  auto text = files::read_regular_file(data_dir / kFileName, kMaxFileBytes);
  if (!text) return std::unexpected(text.error().why);
  auto parsed = json::parse(*text);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  auto file = json::from_value<ControlFile>(*parsed);
  if (file) return std::move(*file);
  // Placed where the offending member's value ends, or for the object itself
  // (a missing or repeated field, the wrong type) where the document ends.
  const json::ReadError& error = file.error();
  // The error path names the member that failed, such as "url" or "bind.x[0]"; only its top-level
  // name, "bind" here, is looked up in the text. An empty name (a fault of the object itself) asks
  // for the document's end at once; if neither position is found, the message goes without one.
  std::string_view member = error.path;
  member = member.substr(0, member.find_first_of(".["));
  auto at = json::value_end(*text, member);
  if (!at && !member.empty()) at = json::value_end(*text, {});
  if (!at) return std::unexpected(error.to_string());
  return std::unexpected(fmt::format("{} at line {} column {}", error.message, at->line, at->column));
}

// Errors, a missing file included, are ignored.
void remove_control_file(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::remove(data_dir / kFileName, ec);
}

std::expected<std::string, std::string> request_new_pairing_code(const ControlFile& file) {
  constexpr std::string_view kScheme = "http://";
  if (!file.url.starts_with(kScheme)) {
    return std::unexpected(fmt::format("control URL must be plain http://, got {}", base::quoted(file.url)));
  }
  // The rest of the URL must be exactly the address and port, so even a trailing "/" makes it
  // invalid.
  auto at = parse_socket_address(std::string_view(file.url).substr(kScheme.size()));
  if (!at) return std::unexpected(fmt::format("invalid control URL {}: {}", base::quoted(file.url), at.error()));

  // An empty POST; Connection: close is needed because read_to_end reads until the daemon closes.
  const std::string request = fmt::format(
      "POST /api/local/pairing-code HTTP/1.1\r\nHost: {}\r\n{}: {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
      http::endpoint_text(*at), kTokenHeader, file.admin_token);

  // The address family follows the parsed endpoint.
  base::UniqueFd sock(::socket(at->address().is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return std::unexpected(fmt::format("cannot reach jovd at {}: {}", file.url, last_os_error()));
  if (auto connected = connect_within(sock.get(), *at); !connected) {
    return std::unexpected(fmt::format("cannot reach jovd at {}: {}", file.url, connected.error()));
  }
  // Set only after connecting, since connect_within bounds the connect with its own poll.
  if (auto set = set_timeouts(sock.get()); !set) {
    return std::unexpected(fmt::format("configure control socket: {}", set.error()));
  }
  if (auto sent = send_all(sock.get(), request); !sent) {
    return std::unexpected(fmt::format("send pairing request: {}", sent.error()));
  }
  auto raw = read_to_end(sock.get());
  if (!raw) return std::unexpected(fmt::format("read pairing response: {}", raw.error()));

  auto response = parse_http_response(*raw);
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) {
    return std::unexpected(
        fmt::format("pairing rotation failed with HTTP {}: {}", response->status, base::lossy_utf8(response->body)));
  }
  std::string body = std::move(response->body);
  // Without a chunked Transfer-Encoding, the body is taken as every byte after the headers.
  if (header_contains(response->headers)) {
    auto decoded = decode_chunked(body);
    if (!decoded) return std::unexpected(decoded.error());
    body = std::move(*decoded);
  }
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(fmt::format("pairing response was not JSON: {}", parsed.error().to_string()));
  // A key given twice counts with its last value.
  const json::Value* code = nullptr;
  if (parsed->is_object()) {
    for (const json::Member& m : parsed->as_object()) {
      if (m.key == "code") code = &m.value;
    }
  }
  if (code == nullptr || !code->is_string()) return std::unexpected("pairing response did not contain a code");
  return code->as_string();
}

std::expected<HttpResponse, std::string> parse_http_response(std::string_view raw) {
  // The body is everything after the first blank line; the head is read as lossy UTF-8 and split
  // on CRLF.
  const std::size_t end = raw.find("\r\n\r\n");
  if (raw.size() < 4 || end == std::string_view::npos) {
    return std::unexpected("malformed HTTP response (no header terminator)");
  }
  const std::string head = base::lossy_utf8(raw.substr(0, end));
  HttpResponse out;
  out.body = std::string(raw.substr(end + 4));

  std::string_view rest = head;
  bool first = true;
  while (true) {
    const std::size_t eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    if (first) {
      first = false;
      // The status is the second whitespace-separated word of the first line: "HTTP/1.1 200 OK"
      // gives "200", parsed as decimal.
      std::string_view words = trim(line);
      const std::size_t gap = words.find_first_of(" \t\n\r\f\v");
      std::string_view second;
      if (gap != std::string_view::npos) {
        second = trim(words.substr(gap));
        second = second.substr(0, second.find_first_of(" \t\n\r\f\v"));
      }
      auto status = parse_unsigned(second, 10);
      if (!status || *status > 65535) {
        return std::unexpected(fmt::format("malformed HTTP status line {}", base::quoted(line)));
      }
      out.status = static_cast<std::uint16_t>(*status);
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      out.headers.emplace_back(base::ascii_lowercase(trim(line.substr(0, colon))),
                               std::string(trim(line.substr(colon + 1))));
    }
    if (eol == std::string_view::npos) break;
    rest.remove_prefix(eol + 2);
  }
  return out;
}

bool header_contains(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    // Any transfer-encoding header counts whose value, lowercased, contains "chunked" anywhere.
    if (name == "transfer-encoding" && base::ascii_lowercase(value).find("chunked") != std::string::npos) return true;
  }
  return false;
}

// Each chunk is a hex size line, with any ";" extension dropped, then that many bytes and two more
// that are skipped unchecked; a size of 0 ends the body and anything after it is ignored. For
// example, "5\r\nhello\r\n0\r\n\r\n" gives "hello".
std::expected<std::string, std::string> decode_chunked(std::string_view body) {
  std::string out;
  for (;;) {
    const std::size_t eol = body.find("\r\n");
    if (body.size() < 2 || eol == std::string_view::npos) {
      return std::unexpected("malformed chunked response (no size line)");
    }
    const std::string line = base::lossy_utf8(body.substr(0, eol));
    const std::string_view size_text = trim(std::string_view(line).substr(0, line.find(';')));
    auto size = parse_unsigned(size_text, 16);
    if (!size)
      return std::unexpected(fmt::format("malformed chunk size {}: {}", base::quoted(size_text), size.error()));
    if (*size == 0) return out;
    body.remove_prefix(eol + 2);
    // Needs the chunk's bytes plus the two after them; comparing with size - 2 avoids overflowing
    // *size + 2 for a size near the maximum.
    if (body.size() < 2 || body.size() - 2 < *size) return std::unexpected("truncated chunked response");
    out.append(body.substr(0, *size));
    body.remove_prefix(*size + 2);
  }
}

}  // namespace jov::server::daemon
