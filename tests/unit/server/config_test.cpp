// The command line: options, values, checks and the usage errors' texts.
#include "server/config/command_line.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>

namespace jov::server::config {
namespace {

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::expected<Cli, std::string> parse(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  return Cli::from_args(args, env_of(std::move(env)));
}

TEST(CliTest, NoArgumentsGiveTheDefaults) {
  auto cli = parse({});
  ASSERT_TRUE(cli) << cli.error();
  EXPECT_EQ(cli->config.data_dir, "jov-data");
  EXPECT_EQ(cli->config.port, 8787);
  EXPECT_EQ(cli->config.bind.to_string(), "127.0.0.1");
  EXPECT_EQ(cli->config.display_name, "vize");
  EXPECT_EQ(cli->config.heartbeat, Seconds(15));
  EXPECT_EQ(cli->config.hub.replay_capacity, 4096u);
  EXPECT_EQ(cli->config.hub.broadcast_capacity, 1024u);
  EXPECT_EQ(cli->config.provider, ProviderChoice::fake);
  EXPECT_EQ(cli->options.pair_ttl, Seconds(900));
  EXPECT_EQ(cli->options.auth_mode, config::AuthMode::automatic);
  EXPECT_FALSE(cli->options.bind_host);
  EXPECT_FALSE(cli->exit_with_stdin);
}

TEST(CliTest, DataDirComesFromTheEnvironmentUnlessBlank) {
  EXPECT_EQ(parse({}, {{"JOV_DATA_DIR", " /srv/jov "}})->config.data_dir, " /srv/jov ") << "used untrimmed";
  EXPECT_EQ(parse({}, {{"JOV_DATA_DIR", "   "}})->config.data_dir, "jov-data");
  EXPECT_EQ(parse({"--data-dir", "x"}, {{"JOV_DATA_DIR", "/srv"}})->config.data_dir, "x");
}

TEST(CliTest, TheStreamsWokenAtOnceComeFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t writers;
  };
  const std::uint64_t threads = std::max(1u, std::thread::hardware_concurrency());  // the runtime's
  for (const Case& c :
       std::vector<Case>{{std::nullopt, threads}, {"0", 0}, {" 5 ", 5}, {"x", threads}, {"-1", threads}}) {
    std::map<std::string, std::string> env;
    if (c.value) env["JOV_EVENT_WRITERS_AT_ONCE"] = *c.value;
    auto cli = parse({}, env);
    ASSERT_TRUE(cli);
    EXPECT_EQ(cli->config.hub.writers_at_once, c.writers) << c.value.value_or("unset");
    EXPECT_TRUE(cli->config.hub.validate());
  }
}

TEST(ServerOptionsTest, HttpTimersFromTheEnvironmentStayWithinTheClocksRange) {
  using D = std::chrono::steady_clock::duration;
  struct Case {
    std::string value;
    D want;
  };
  const std::vector<Case> cases = {
      {"1500", std::chrono::milliseconds(1500)},
      {"9223372036854", std::chrono::milliseconds(9223372036854)},
      {"9223372036855", D::max()},
      {"9223372036854775807", D::max()},
      {"18446744073709551615", D::max()},
  };
  for (const Case& c : cases) {
    auto o = ServerOptions::defaults(
        env_of({{"JOV_HTTP_HEADER_TIMEOUT_MS", c.value}, {"JOV_HTTP_BODY_STALL_MS", c.value}, {"JOV_STREAM_STALL_MS", c.value}}));
    EXPECT_EQ(o.http.header_timeout, c.want) << c.value;
    EXPECT_EQ(o.http.body_stall_timeout, c.want) << c.value;
    EXPECT_EQ(o.http.stream_stall, c.want) << c.value;
  }
}

TEST(CliTest, AttachmentLimitsAreReadThroughTheEnvironment) {
  auto cli = parse({}, {{"JOV_ATTACHMENT_MAX_COUNT", "3"}});
  EXPECT_EQ(cli->options.attachment_limits.max_count, 3u);
}

TEST(CliTest, OptionsSetTheirFields) {
  auto cli = parse({"--port",
                    "+8080",
                    "--name",
                    "--port",
                    "--provider",
                    " REAL ",
                    "--heartbeat-secs",
                    "0",
                    "--shutdown-grace-secs",
                    "2",
                    "--ring-size",
                    "100",
                    "--pair-ttl-secs",
                    "0",
                    "--max-pair-attempts",
                    "99999999999",
                    "--auth",
                    " Off ",
                    "--cookie-secure",
                    "--exit-with-stdin",
                    "--session-ttl-secs",
                    "18446744073709551615",
                    "--ticket-ttl-secs",
                    "7",
                    "--lockout-secs",
                    "9"});
  ASSERT_TRUE(cli) << cli.error();
  EXPECT_EQ(cli->config.port, 8080);
  EXPECT_EQ(cli->config.display_name, "--port") << "a value is the next argument whatever it looks like";
  EXPECT_EQ(cli->config.provider, ProviderChoice::real);
  EXPECT_EQ(cli->config.heartbeat, Seconds(0));
  EXPECT_EQ(cli->config.shutdown_grace, Seconds(2));
  EXPECT_EQ(cli->options.ring_size, 100u);
  EXPECT_EQ(cli->config.hub.replay_capacity, 100u);
  EXPECT_EQ(cli->config.hub.broadcast_capacity, 100u);
  EXPECT_FALSE(cli->options.pair_ttl) << "0 means the code never expires";
  EXPECT_EQ(cli->options.max_pair_attempts, UINT32_MAX) << "clamped";
  EXPECT_EQ(cli->options.auth_mode, config::AuthMode::off);
  EXPECT_TRUE(cli->options.cookie_secure);
  EXPECT_TRUE(cli->exit_with_stdin);
  EXPECT_EQ(cli->options.session_ttl.count(), UINT64_MAX);
  EXPECT_EQ(to_duration(cli->options.session_ttl), std::chrono::steady_clock::duration::max()) << "saturates";
  EXPECT_EQ(cli->options.ticket_ttl, Seconds(7));
  EXPECT_EQ(cli->options.lockout, Seconds(9));
}

TEST(CliTest, LaterOptionsWinAndBigRingsKeepTheBroadcastDepth) {
  auto cli = parse({"--fake", "--real", "--fake", "--ring-size", "5000", "--port", "1", "--port", "0"});
  ASSERT_TRUE(cli) << cli.error();
  EXPECT_EQ(cli->config.provider, ProviderChoice::fake);
  EXPECT_EQ(cli->config.port, 0);
  EXPECT_EQ(cli->config.hub.replay_capacity, 5000u);
  EXPECT_EQ(cli->config.hub.broadcast_capacity, 1024u);
}

TEST(CliTest, BindKeepsTheTrimmedTextAndTheAddress) {
  struct Case {
    std::string arg;
    std::string address;
    std::string host;
  };
  for (const Case& c : std::vector<Case>{{"LOCALHOST", "127.0.0.1", "LOCALHOST"},
                                         {"  192.168.1.10 ", "192.168.1.10", "192.168.1.10"},
                                         {"::1", "::1", "::1"}}) {
    auto cli = parse({"--bind", c.arg});
    ASSERT_TRUE(cli) << c.arg << ": " << cli.error();
    EXPECT_EQ(cli->config.bind.to_string(), c.address) << c.arg;
    EXPECT_EQ(cli->options.bind_host, c.host) << c.arg;
  }
}

TEST(CliTest, UsageErrorsHaveTheirTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, "unknown argument \"--bogus\""},
      {{"--port=8080"}, "unknown argument \"--port=8080\""},
      {{"--port"}, "--port requires a value"},
      {{"--port", "65536"}, "invalid --port \"65536\""},
      {{"--port", "-1"}, "invalid --port \"-1\""},
      {{"--port", ""}, "invalid --port \"\""},
      {{"--port", "+"}, "invalid --port \"+\""},
      {{"--port", " 80"}, "invalid --port \" 80\""},
      {{"--provider", " X "}, "unknown provider \"x\"; expected \"fake\" or \"real\""},
      {{"--auth", "yes"}, "unknown --auth mode \"yes\"; expected \"auto\", \"on\", or \"off\""},
      {{"--ring-size", "0"}, "--ring-size must be > 0"},
      {{"--ring-size", "-3"}, "expected a non-negative integer, got \"-3\""},
      {{"--max-pair-attempts", "0"}, "--max-pair-attempts must be >= 1"},
      {{"--lockout-secs", "18446744073709551616"}, "expected a non-negative integer, got \"18446744073709551616\""},
      {{"--heartbeat-secs", "1\t"}, "expected a non-negative integer, got \"1\\t\""},
      {{"--bind", "   "}, "--bind requires a non-empty host or IP"},
      {{"--name"}, "--name requires a value"},
      {{"--bogus", "--port"}, "unknown argument \"--bogus\""},
  };
  for (const Case& c : cases) {
    auto cli = parse(c.args);
    ASSERT_FALSE(cli) << c.error;
    EXPECT_EQ(cli.error(), c.error);
  }
}

TEST(CliTest, BindNamesThatDoNotResolveAreUsageErrors) {
  auto cli = parse({"--bind", "no-such-host.invalid"});
  ASSERT_FALSE(cli);
  EXPECT_TRUE(cli.error().starts_with("invalid --bind address \"no-such-host.invalid\": ")) << cli.error();
}

TEST(ParseU64Test, TakesAnOptionalPlusAndDigitsOnly) {
  EXPECT_EQ(parse_u64("0"), 0u);
  EXPECT_EQ(parse_u64("+42"), 42u);
  EXPECT_EQ(parse_u64("18446744073709551615"), UINT64_MAX);
  for (std::string_view bad : {"", "+", "-", "-0", " 1", "1 ", "1e3", "0x10", "++1"}) {
    EXPECT_FALSE(parse_u64(bad)) << bad;
  }
}

TEST(UsageTest, HasThirtyOneLinesNamingVize) {
  std::istringstream in{std::string(Config::usage())};
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 31u);
  EXPECT_TRUE(Config::usage().ends_with(".\n"));
  EXPECT_EQ(lines[3], "  vize [OPTIONS]");
  EXPECT_EQ(lines[4], "  vize pair [--data-dir <PATH>]");
  EXPECT_EQ(lines[8], std::string(26, ' ') + "or Tailscale (100.64/10, *.ts.net) only for plain HTTP");
  EXPECT_EQ(lines[13], "  --name <NAME>            Display name in /api/health (default vize)");
  // Description columns: line 8 starts one before lines 10 to 23, line 24 two after.
  EXPECT_EQ(lines[7].find("Bind"), 26u);
  EXPECT_EQ(lines[9].find("TCP"), 27u);
  EXPECT_EQ(lines[23].find("Bounded"), 29u);
}

}  // namespace
}  // namespace jov::server::config
