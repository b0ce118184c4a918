// The daemon's command line: the settings it produces and the parser.
//
// `Cli::from_args` reads the environment's settings (`environment.h`) and the
// arguments (program name left out) into a `Config` (where to listen, the
// data directory, the event stream's timing), `ServerOptions`
// (authentication, attachment and HTTP settings) and the exit-with-stdin
// flag, then checks the settings together. Options are matched exactly; a
// value is always the next argument, even one that starts with "--"; a later
// option wins over an earlier one; the first error ends the parse with the
// usage error's text. A number is one optional "+" and digits: `--port` up
// to 65535 (else "invalid --port {}"), the others up to 2^64-1 (else
// "expected a non-negative integer, got {}"), the value quoted. No setting that would switch part of the daemon off is
// taken: a body budget below the largest body a route takes, or a session or
// stream-ticket life of 0 while authentication may be on, is an error
// ("<setting>: <why>").
//
// Durations are whole seconds as given (up to 2^64-1); turn them into clock
// durations with `to_duration` (`server/config/settings.h`), which saturates.
//
// Everything here is pure apart from the environment variables named below
// and the name resolution of `--bind`; thread-safe.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/rules/attachment_rules.h"
#include "http/server.h"
#include "server/config/auth_mode.h"
#include "server/hub/hub_config.h"
#include "server/config/settings.h"

namespace jov::server::config {

enum class ProviderChoice { fake, real };

// "fake" or "real".
std::string_view label(ProviderChoice choice);

// The text trimmed and ASCII lower-cased must be "fake" or "real"; otherwise
// "unknown provider {}; expected "fake" or "real"" with that text quoted.
std::expected<ProviderChoice, std::string> parse_provider_choice(std::string_view text);

// The value of an environment variable, or unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Reads the process environment.
std::optional<std::string> process_env(std::string_view name);

struct Config {
  std::filesystem::path data_dir = "jov-data";
  std::string display_name = "vize";
  Seconds heartbeat{15};      // between event-stream heartbeats; 0: none
  Seconds shutdown_grace{5};  // bound of each task join at shutdown
  hub::HubConfig hub;
  std::uint16_t port = 8787;
  boost::asio::ip::address bind = boost::asio::ip::make_address_v4("127.0.0.1");
  ProviderChoice provider = ProviderChoice::fake;

  // The defaults, with JOV_DATA_DIR as the data directory when it is set and
  // not blank (used untrimmed), and one stream writing at once per CPU the
  // process may run on.
  static Config defaults(const EnvLookup& env);

  // The help text, 31 lines.
  static std::string_view usage();
};

struct ServerOptions {
  std::optional<std::uint64_t> ring_size;    // --ring-size, when given
  core::AttachmentLimits attachment_limits;  // from the environment
  std::optional<std::string> bind_host;      // the trimmed --bind text, when given
  Seconds session_ttl{43200};
  Seconds ticket_ttl{30};
  Seconds lockout{30};
  std::optional<Seconds> pair_ttl = Seconds{900};  // unset: pairing codes never expire
  std::uint32_t max_pair_attempts = 5;
  bool cookie_secure = false;
  config::AuthMode auth_mode = config::AuthMode::automatic;
  // Connection limits and request deadlines, from the environment
  // (`environment.h`): JOV_HTTP_HEADER_TIMEOUT_MS, JOV_HTTP_BODY_STALL_MS and
  // JOV_HTTP_MAX_CONNECTIONS (unset: derived from the descriptor limit),
  // the whole body's deadline JOV_HTTP_BODY_TIMEOUT_MS and minimum rate
  // JOV_HTTP_BODY_MIN_RATE (bytes a second), the bytes all bodies not yet
  // answered may hold, JOV_HTTP_BODY_BUDGET_BYTES, the answers' write-stall
  // deadline JOV_HTTP_WRITE_STALL_MS (0: never), and the event streams'
  // write-stall deadline, JOV_STREAM_STALL_MS (0: never).
  http::ServerOptions http;

  // How long a resource route waits for its change to show in the store:
  // JOV_VISIBILITY_TIMEOUT_MS (at most an hour), else 3 s.
  std::chrono::milliseconds visibility_timeout{3000};

  // The defaults and the attachment limits read through `env`.
  static ServerOptions defaults(const EnvLookup& env);
};

// What the settings are checked against, from the parts that own it.
struct Bounds {
  // The largest body a route takes (server/router.h): a smaller body budget
  // would refuse those requests for good.
  std::size_t largest_body_limit = 0;
  // The largest body a route open to callers without credentials takes
  // (pairing's): a smaller strangers' allowance would refuse pairing for good.
  std::size_t largest_public_body_limit = 0;
};

struct Cli {
  Config config;
  ServerOptions options;
  bool exit_with_stdin = false;

  // The usage error's text on failure (without "vize: ").
  static std::expected<Cli, std::string> from_args(const std::vector<std::string>& args, const Bounds& bounds,
                                                   const EnvLookup& env = process_env);
};

// The `--bind` value: an IP address as written, "localhost" (any case) as
// 127.0.0.1, or the first address the system resolver gives for the name.
// Returns the address and the trimmed text.
std::expected<std::pair<boost::asio::ip::address, std::string>, std::string> resolve_bind(std::string_view text);

}  // namespace jov::server::config
