// control.json: how local tools find the running daemon, and the client
// that asks it for a fresh pairing code (`vize pair`).
//
// Start-up writes the file into the data directory and the ordered shutdown
// removes it. It holds the admin token of this run, so it is never readable
// by others, not even for an instant: the temporary file is created afresh
// with mode 0600 (whatever was at its name, a planted link or FIFO, is
// removed, never followed or opened) and set to 0600 before anything is
// written, flushed, renamed into place, and the directory flushed. A new
// token is written on every start. Readers take it only as a regular file
// of at most 1 MiB: never through a link, never waiting on a FIFO.
//
// The client is blocking code (no runtime): one hand-made HTTP/1.1 request
// to POST /api/local/pairing-code with 5-second connect, read and write
// timeouts. Every failure is one text for people.
//
// Functions are thread-safe; they share nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/read.h"
#include "json/write.h"

namespace jov::server::daemon {

inline constexpr std::string_view kFileName = "control.json";
// The header that carries the admin token.
inline constexpr std::string_view kTokenHeader = "x-jov-local-token";

// The content of control.json, keys written in this order.
struct ControlFile {
  std::string server_id;
  std::string display_name;
  std::string bind;        // the bind address as text
  std::string bind_class;  // "loopback", "private-lan", ...
  std::string url;         // "http://127.0.0.1:8787", an IPv6 address in brackets
  std::uint16_t port = 0;
  std::string admin_token;  // secret: never log it
  std::uint32_t pid = 0;
  std::string data_dir;  // absolute
  bool auth_required = false;

  friend bool operator==(const ControlFile&, const ControlFile&) = default;
};

// Any key order; unknown keys ignored; each key at most once; all required.
bool read_json(json::Reader& r, json::Value& v, ControlFile& out);
void write_json(json::Writer& w, const ControlFile& x);

// The file's content: two-space indented, no final newline.
std::string control_file_text(const ControlFile& file);

// Writes control.json in `data_dir` (files::replace_file, private and
// flushed), creating the directory when missing. On failure the OS error
// text; the temporary file may then stay behind.
std::expected<void, std::string> write_control_file(const std::filesystem::path& data_dir, const ControlFile& file);

// Reads control.json: the OS error text of the read ("No such file or
// directory"), "a symbolic link", "not a regular file", "larger than 1048576
// bytes", or the JSON reader's message.
std::expected<ControlFile, std::string> read_control_file(const std::filesystem::path& data_dir);

// Removes control.json; a failure is ignored (the next start replaces it).
void remove_control_file(const std::filesystem::path& data_dir);

// Asks the daemon that `file` describes for a new pairing code: the code,
// or the failure text ("cannot reach jovd at ...", "pairing rotation failed
// with HTTP 403: {...}", ...).
std::expected<std::string, std::string> request_new_pairing_code(const ControlFile& file);

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  std::uint16_t status = 0;
  Headers headers;  // names lower-cased (A-Z only), values trimmed
  std::string body;
};

// Splits a raw response at its first blank line. Fails with "malformed HTTP
// response (no header terminator)" or "malformed HTTP status line {}".
std::expected<HttpResponse, std::string> parse_http_response(std::string_view raw);

// Whether the body uses chunked transfer coding.
bool header_contains(const Headers& headers);

// The body of a chunked response (extensions and trailers ignored).
std::expected<std::string, std::string> decode_chunked(std::string_view body);

}  // namespace jov::server::daemon
