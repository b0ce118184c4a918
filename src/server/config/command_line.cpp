/*
 * Turns the argument list into a Cli. Cli::from_args starts from the Config and ServerOptions
 * defaults, lets read_environment overwrite them, then applies each argument in order through
 * three tables of setters: flags, text values and number values. Finally it runs check_together on
 * the combined result. Because arguments come after the environment, an option overrides an
 * environment value for the same field, and a repeated option keeps its last value. resolve_bind
 * turns the --bind text into an address.
 */
#include "server/config/command_line.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>

#include "base/number.h"
#include "base/text.h"
#include "rt/runtime.h"
#include "server/config/environment.h"

namespace jov::server::config {
namespace {

// Line 9's pattern: names under the Tailscale MagicDNS domain.
constexpr std::string_view kUsage =
    "vize — always-on Jov server (loopback/LAN/Tailscale, pairing auth)\n"
    "\n"
    "USAGE:\n"
    "  vize [OPTIONS]\n"
    "  vize pair [--data-dir <PATH>]\n"
    "\n"
    "OPTIONS:\n"
    "  --bind <HOST|IP>        Bind target (default 127.0.0.1); loopback, RFC-1918,\n"
    "                          or Tailscale (100.64/10, *.ts.net) only for plain HTTP\n"
    "  --port <PORT>            TCP port (default 8787)\n"
    "  --data-dir <PATH>        Data dir (default ./jov-data or $JOV_DATA_DIR)\n"
    "  --provider <fake|real>   Provider factory (default fake)\n"
    "  --fake | --real          Shorthand for --provider\n"
    "  --name <NAME>            Display name in /api/health (default vize)\n"
    "  --auth <auto|on|off>     Auth gate (default auto: off on loopback, required remotely)\n"
    "  --ring-size <N>          Replay ring capacity (default 4096; R7 overflow tests)\n"
    "  --session-ttl-secs <N>   Session lifetime (default 43200)\n"
    "  --ticket-ttl-secs <N>    SSE stream-ticket lifetime (default 30)\n"
    "  --pair-ttl-secs <N>      Pairing-code lifetime; 0 = never expires (default 900)\n"
    "  --max-pair-attempts <N>  Failures before lockout (default 5)\n"
    "  --lockout-secs <N>       Lockout duration (default 30)\n"
    "  --cookie-secure          Add Secure to the session cookie (TLS in front)\n"
    "  --heartbeat-secs <N>     SSE heartbeat cadence (default 15)\n"
    "  --shutdown-grace-secs <N>  Bounded shutdown grace (default 5)\n"
    "  --exit-with-stdin        Exit when stdin closes or receives `shutdown` (for a\n"
    "                          desktop app that spawns jovd as its child)\n"
    "  -V, --version            Print the server version and exit\n"
    "  -h, --help               Show this help\n"
    "\n"
    "`vize pair` reads <data-dir>/control.json and rotates the running\n"
    "server's pairing code (loopback/admin-token protected).\n";

// The argument after position `i`, which it consumes.
std::expected<std::string, std::string> next_value(const std::vector<std::string>& args, std::size_t& i,
                                                   std::string_view option) {
  // Advances i past the value so the loop in from_args does not read it again. Anything may be the
  // value: in "--port --fake", "--fake" is the port value. With nothing after the option, the
  // error is "<option> requires a value".
  if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} requires a value", option));
  return args[++i];
}

// A number of the command line: one optional "+" and digits
// (`base::parse_count`), up to 2^64-1; any other value, overflow included,
// is one error, which quotes the value and does not name the option.
std::expected<std::uint64_t, std::string> parse_u64(std::string_view text) {
  if (auto n = base::parse_count(text)) return *n;
  return std::unexpected(fmt::format("expected a non-negative integer, got {}", base::quoted(text)));
}

// What setting one option does: nothing, or the usage error's text.
using Set = std::expected<void, std::string>;

// The options without a value.
struct FlagOption {
  std::string_view name;
  void (*set)(Cli&);
};
// Matched by exact, case-sensitive name. No name repeats across the three tables, so an argument
// matches at most one entry.
constexpr FlagOption kFlagOptions[] = {
    {"--fake", [](Cli& cli) { cli.config.provider = ProviderChoice::fake; }},
    {"--real", [](Cli& cli) { cli.config.provider = ProviderChoice::real; }},
    {"--cookie-secure", [](Cli& cli) { cli.options.cookie_secure = true; }},
    {"--exit-with-stdin", [](Cli& cli) { cli.exit_with_stdin = true; }},
};

// The options whose value is a text, read as each needs.
struct TextOption {
  std::string_view name;
  Set (*set)(Cli&, const std::string&);
};
// Each setter checks its own text and returns the checker's error unchanged, so a bad --auth value
// reports parse_auth_mode's message.
constexpr TextOption kTextOptions[] = {
    {"--port",
     [](Cli& cli, const std::string& value) -> Set {
       // A count within 16 bits; any other value, overflow included, is one
       // error.
       auto port = base::parse_count(value, std::numeric_limits<std::uint16_t>::max());
       if (!port) return std::unexpected(fmt::format("invalid --port {}", base::quoted(value)));
       // The cast loses nothing, because parse_count has already refused values above 65535.
       cli.config.port = static_cast<std::uint16_t>(*port);
       return {};
     }},
    {"--bind",
     [](Cli& cli, const std::string& value) -> Set {
       // Resolved while parsing, so an unresolvable host fails the command line. The trimmed text
       // is kept beside the address as bind_host.
       auto bound = resolve_bind(value);
       if (!bound) return std::unexpected(bound.error());
       cli.config.bind = bound->first;
       cli.options.bind_host = std::move(bound->second);
       return {};
     }},
    {"--data-dir",
     [](Cli& cli, const std::string& value) -> Set {
       // Taken as given, neither trimmed nor checked.
       cli.config.data_dir = value;
       return {};
     }},
    {"--provider",
     [](Cli& cli, const std::string& value) -> Set {
       auto choice = parse_provider_choice(value);
       if (!choice) return std::unexpected(choice.error());
       cli.config.provider = *choice;
       return {};
     }},
    {"--name",
     [](Cli& cli, const std::string& value) -> Set {
       cli.config.display_name = value;
       return {};
     }},
    {"--auth",
     [](Cli& cli, const std::string& value) -> Set {
       auto mode = config::parse_auth_mode(value);
       if (!mode) return std::unexpected(mode.error());
       cli.options.auth_mode = *mode;
       return {};
     }},
};

// The options whose value is a non-negative integer (`parse_u64`).
struct NumberOption {
  std::string_view name;
  Set (*set)(Cli&, std::uint64_t);
};
constexpr NumberOption kNumberOptions[] = {
    {"--ring-size",
     [](Cli& cli, std::uint64_t n) -> Set {
       // Zero is refused. The value sets ring_size and the hub's replay capacity, and it only ever
       // lowers the broadcast capacity. With a broadcast capacity of 1024, --ring-size 16 makes it
       // 16, while --ring-size 100000 leaves 1024. A later, larger --ring-size does not raise it
       // back.
       if (n == 0) return std::unexpected("--ring-size must be > 0");
       cli.options.ring_size = n;
       cli.config.hub.replay_capacity = n;
       cli.config.hub.broadcast_capacity = std::min(n, cli.config.hub.broadcast_capacity);
       return {};
     }},
    {"--session-ttl-secs",
     [](Cli& cli, std::uint64_t n) -> Set {
       // 0 passes here; check_together refuses it only when authentication may be on.
       cli.options.session_ttl = Seconds(n);
       return {};
     }},
    {"--ticket-ttl-secs",
     [](Cli& cli, std::uint64_t n) -> Set {
       cli.options.ticket_ttl = Seconds(n);
       return {};
     }},
    {"--pair-ttl-secs",
     [](Cli& cli, std::uint64_t n) -> Set {
       // 0 becomes no lifetime rather than a zero-length one.
       cli.options.pair_ttl = n == 0 ? std::nullopt : std::optional<Seconds>(Seconds(n));
       return {};
     }},
    {"--max-pair-attempts",
     [](Cli& cli, std::uint64_t n) -> Set {
       if (n == 0) return std::unexpected("--max-pair-attempts must be >= 1");
       // A count beyond the 32-bit range means "practically never lock out".
       cli.options.max_pair_attempts = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX));
       return {};
     }},
    {"--lockout-secs",
     [](Cli& cli, std::uint64_t n) -> Set {
       // 0 is accepted; neither this setter nor check_together limits it.
       cli.options.lockout = Seconds(n);
       return {};
     }},
    {"--heartbeat-secs",
     [](Cli& cli, std::uint64_t n) -> Set {
       // No range check; 0 is kept as given.
       cli.config.heartbeat = Seconds(n);
       return {};
     }},
    {"--shutdown-grace-secs",
     [](Cli& cli, std::uint64_t n) -> Set {
       cli.config.shutdown_grace = Seconds(n);
       return {};
     }},
};

// Whether clients may have to authenticate: `--auth on`, or `auto` on a
// bind that is not a loopback address (start-up decides from the bind).
bool auth_may_be_on(const Cli& cli) {
  switch (cli.options.auth_mode) {
    case AuthMode::on:
      return true;
    case AuthMode::automatic:
      return !cli.config.bind.is_loopback();
    case AuthMode::off:
      break;
  }
  return false;
}

// The checks that need more than one setting.
Set check_together(const Cli& cli, const Bounds& bounds) {
  // No option here sets the body budgets, which is why these messages name environment variables.
  // For example, a budget of 1000 with a largest route body of 4096 fails with "give at least
  // 4096". Only the first failing check is reported.
  if (cli.options.http.body_budget < bounds.largest_body_limit) {
    return std::unexpected(fmt::format(
        "JOV_HTTP_BODY_BUDGET_BYTES: {} is below the largest body a route takes, {} bytes: such requests would "
        "get 503 for good; give at least {}",
        cli.options.http.body_budget, bounds.largest_body_limit, bounds.largest_body_limit));
  }
  if (cli.options.http.stranger_body_budget < bounds.largest_public_body_limit) {
    return std::unexpected(fmt::format(
        "JOV_HTTP_STRANGER_BODY_BUDGET_BYTES: {} is below the largest body a route open to callers without "
        "credentials takes, {} bytes (pairing): pairing would get 503 for good; give at least {}",
        cli.options.http.stranger_body_budget, bounds.largest_public_body_limit, bounds.largest_public_body_limit));
  }
  // When authentication is certainly off, zero TTLs are accepted.
  if (auth_may_be_on(cli)) {
    if (cli.options.session_ttl.count() == 0) {
      return std::unexpected(
          "--session-ttl-secs: 0 would end every session as it begins, with authentication on; give at least 1");
    }
    if (cli.options.ticket_ttl.count() == 0) {
      return std::unexpected(
          "--ticket-ttl-secs: 0 would refuse every stream ticket, with authentication on; give at least 1");
    }
  }
  return {};
}

// The entry of `table` named `name`; none when it has no such entry.
template <class Option, std::size_t N>
const Option* find_option(const Option (&table)[N], std::string_view name) {
  // The projection compares each entry's name with the argument; the first match is returned as a
  // pointer into the static table.
  auto found = std::ranges::find(table, name, &Option::name);
  return found == std::end(table) ? nullptr : &*found;
}

// Applies the option at position `i` to `cli`, consuming its value when it
// takes one.
Set take_option(Cli& cli, const std::vector<std::string>& args, std::size_t& i) {
  const std::string& arg = args[i];
  // A flag takes no value, so i stays where it is.
  if (const FlagOption* flag = find_option(kFlagOptions, arg)) {
    flag->set(cli);
    return {};
  }
  if (const TextOption* option = find_option(kTextOptions, arg)) {
    auto value = next_value(args, i, arg);
    if (!value) return std::unexpected(std::move(value.error()));
    return option->set(cli, *value);
  }
  // The value is read and parsed before the setter runs, so a setter only ever sees a valid
  // number.
  if (const NumberOption* option = find_option(kNumberOptions, arg)) {
    auto value = next_value(args, i, arg);
    if (!value) return std::unexpected(std::move(value.error()));
    auto n = parse_u64(*value);
    if (!n) return std::unexpected(std::move(n.error()));
    return option->set(cli, *n);
  }
  // Any argument in no table stops parsing with this error; that includes positional words and
  // "-h".
  return std::unexpected(fmt::format("unknown argument {}", base::quoted(arg)));
}

}  // namespace

// Every value other than fake reads "real".
std::string_view label(ProviderChoice choice) { return choice == ProviderChoice::fake ? "fake" : "real"; }

std::expected<ProviderChoice, std::string> parse_provider_choice(std::string_view text) {
  // For example, " FAKE " gives fake, while "mock" fails and the message quotes the trimmed,
  // lower-cased text.
  std::string value = base::ascii_lowercase(base::trim_unicode(text));
  if (value == "fake") return ProviderChoice::fake;
  if (value == "real") return ProviderChoice::real;
  return std::unexpected(fmt::format("unknown provider {}; expected \"fake\" or \"real\"", base::quoted(value)));
}

std::optional<std::string> process_env(std::string_view name) { return base::env_value(name); }

// JOV_DATA_DIR counts only when it is not blank after trimming, and then the untrimmed value is
// stored. A blank value keeps the default.
Config Config::defaults(const EnvLookup& env) {
  Config c;
  if (auto dir = env("JOV_DATA_DIR"); dir && !base::trim_unicode(*dir).empty()) c.data_dir = *dir;
  // One stream woken and writing per runtime thread: a lone event reaches
  // the streams as fast as the threads can write, while in a burst the
  // runtime's queue holds at most that many wake-ups, so the coordinator and
  // the connections are not queued behind one per stream and event.
  // (JOV_EVENT_WRITERS_AT_ONCE changes it: environment.h.)
  c.hub.writers_at_once = rt::available_cpus();
  return c;
}

std::string_view Config::usage() { return kUsage; }

ServerOptions ServerOptions::defaults(const EnvLookup& env) {
  ServerOptions o;
  // Only the attachment limits come from the environment here.
  o.attachment_limits = core::AttachmentLimits::from_lookup(env);
  return o;
}

std::expected<std::pair<boost::asio::ip::address, std::string>, std::string> resolve_bind(std::string_view text) {
  std::string host = base::trim_unicode(text);
  if (host.empty()) return std::unexpected("--bind requires a non-empty host or IP");
  boost::system::error_code ec;
  auto literal = boost::asio::ip::make_address(host, ec);
  if (!ec) return std::pair{literal, host};
  if (base::ascii_iequals(host, "localhost")) return std::pair{boost::asio::ip::make_address_v4("127.0.0.1"), host};

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // SOCK_STREAM keeps the results to stream sockets; the "0" only fills the service argument.
  int rc = ::getaddrinfo(host.c_str(), "0", &hints, &found);
  if (rc != 0) {
    return std::unexpected(fmt::format("invalid --bind address {}: {}", base::quoted(host), ::gai_strerror(rc)));
  }
  std::optional<boost::asio::ip::address> first;
  // The first IPv4 or IPv6 entry in resolver order wins; entries of other families are skipped.
  for (addrinfo* a = found; a != nullptr && !first; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      boost::asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
      first = boost::asio::ip::address_v4(bytes);
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      first = boost::asio::ip::address_v6(bytes);
    }
  }
  ::freeaddrinfo(found);
  // Reached when every entry has another family.
  if (!first) return std::unexpected(fmt::format("--bind hostname {} resolved to no addresses", base::quoted(host)));
  return std::pair{*first, host};
}

std::expected<Cli, std::string> Cli::from_args(const std::vector<std::string>& args, const Bounds& bounds,
                                               const EnvLookup& env) {
  // exit_with_stdin starts false; the environment is read before the arguments, so options
  // override it.
  Cli cli{Config::defaults(env), ServerOptions::defaults(env), false};
  if (auto read = read_environment(cli, env); !read) return std::unexpected(std::move(read.error()));
  // take_option may advance i past a value, so the increment here moves on to the next option.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (auto taken = take_option(cli, args, i); !taken) return std::unexpected(std::move(taken.error()));
  }
  // Runs once after all arguments, so the cross-checks see final values whatever the option order.
  if (auto checked = check_together(cli, bounds); !checked) return std::unexpected(std::move(checked.error()));
  return cli;
}

}  // namespace jov::server::config
