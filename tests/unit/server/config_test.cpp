// The command line: options, values, checks and the usage errors' texts.
#include "server/config/command_line.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "rt/runtime.h"
#include "server/config/environment.h"

namespace jov::server::config {
namespace {

// The lambda holds its own copy of the map, so the lookup outlives the caller's map. A name that
// is absent gives nullopt; a present value comes back untouched, blanks included.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The largest body a route takes, as the daemon gives it.
constexpr std::size_t kLargestBody = 64 * 1024 * 1024;
// The largest body a route open to strangers takes (pairing's).
constexpr std::size_t kLargestPublicBody = 8 * 1024;

// Every parse uses the same body bounds, so the errors below quote 67108864 and 8192 as they
// stand.
std::expected<Cli, std::string> parse(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  return Cli::from_args(args, Bounds{kLargestBody, kLargestPublicBody}, env_of(std::move(env)));
}

// Loopback is the default bind address, and bind_host stays empty unless --bind is given.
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

// A non-blank JOV_DATA_DIR is used untrimmed. A blank one falls back to "jov-data", and --data-dir
// overrides the environment.
TEST(CliTest, DataDirComesFromTheEnvironmentUnlessBlank) {
  EXPECT_EQ(parse({}, {{"JOV_DATA_DIR", " /srv/jov "}})->config.data_dir, " /srv/jov ") << "used untrimmed";
  EXPECT_EQ(parse({}, {{"JOV_DATA_DIR", "   "}})->config.data_dir, "jov-data");
  EXPECT_EQ(parse({"--data-dir", "x"}, {{"JOV_DATA_DIR", "/srv"}})->config.data_dir, "x");
}

// By default, writers_at_once follows rt::available_cpus().
TEST(CliTest, OneStreamWritesAtOncePerCpuTheProcessMayRunOn) {
  auto cli = parse({});
  ASSERT_TRUE(cli) << cli.error();
  EXPECT_EQ(cli->config.hub.writers_at_once, rt::available_cpus());
  // On a thread pinned to one CPU (taskset's mask, which the daemon's
  // threads inherit), one writer, whatever the machine has.
  std::thread pinned([] {
    // Copies only the first CPU of this thread's affinity mask into one, then pins the thread to
    // it. With pid 0, sched_getaffinity and sched_setaffinity act on the calling thread.
    cpu_set_t all, one;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    CPU_ZERO(&one);
    // The loop stops at the first CPU that is set, so the mask one holds exactly one CPU.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    auto cli = parse({});
    ASSERT_TRUE(cli) << cli.error();
    EXPECT_EQ(cli->config.hub.writers_at_once, 1u);
  });
  // ASSERT inside the thread only returns from the lambda; join waits for it before the test ends.
  pinned.join();
}

// Every setting of the environment, each with a value it takes as given.
TEST(EnvironmentTest, EachSettingIsTakenTrimmed) {
  using std::chrono::milliseconds;
  // Each case sets one variable alone, then checks the single field that variable feeds.
  struct Case {
    std::string name;
    std::string value;
    std::function<bool(const Cli&)> holds;
  };
  const std::vector<Case> cases = {
      {"JOV_HTTP_HEADER_TIMEOUT_MS", " 1500 ",
       [](const Cli& c) { return c.options.http.header_timeout == milliseconds(1500); }},
      {"JOV_HTTP_HEADER_TIMEOUT_MS", " +5 ",
       [](const Cli& c) { return c.options.http.header_timeout == milliseconds(5); }},
      {"JOV_HTTP_BODY_STALL_MS", "7", [](const Cli& c) { return c.options.http.body_stall_timeout == milliseconds(7); }},
      {"JOV_HTTP_BODY_TIMEOUT_MS", "1", [](const Cli& c) { return c.options.http.body_timeout == milliseconds(1); }},
      {"JOV_HTTP_BODY_MIN_RATE", "1000", [](const Cli& c) { return c.options.http.body_min_rate == 1000u; }},
      {"JOV_HTTP_BODY_BUDGET_BYTES", "67108864",
       [](const Cli& c) { return c.options.http.body_budget == kLargestBody; }},
      {"JOV_HTTP_STRANGER_BODY_BUDGET_BYTES", "8192",
       [](const Cli& c) { return c.options.http.stranger_body_budget == kLargestPublicBody; }},
      {"JOV_HTTP_MAX_CONNECTIONS", "64", [](const Cli& c) { return c.options.http.max_connections == 64u; }},
      {"JOV_HTTP_WRITE_STALL_MS", "0", [](const Cli& c) { return c.options.http.write_stall == milliseconds(0); }},
      {"JOV_STREAM_STALL_MS", "0", [](const Cli& c) { return c.options.http.stream_stall == milliseconds(0); }},
      {"JOV_EVENT_WRITERS_AT_ONCE", " 0", [](const Cli& c) { return c.config.hub.writers_at_once == 0u; }},
      {"JOV_EVENT_WRITERS_AT_ONCE", "5", [](const Cli& c) { return c.config.hub.writers_at_once == 5u; }},
      {"JOV_VISIBILITY_TIMEOUT_MS", "3600000",
       [](const Cli& c) { return c.options.visibility_timeout == milliseconds(3600000); }},
      {"JOV_VISIBILITY_TIMEOUT_MS", "+3600000",
       [](const Cli& c) { return c.options.visibility_timeout == milliseconds(3600000); }},
      {"JOV_STREAM_STALL_MS", "+0", [](const Cli& c) { return c.options.http.stream_stall == milliseconds(0); }},
  };
  // The hub configuration must still validate, even with 0 writers at once.
  for (const Case& c : cases) {
    auto cli = parse({}, {{c.name, c.value}});
    ASSERT_TRUE(cli) << c.name << "=" << c.value << ": " << cli.error();
    EXPECT_TRUE(c.holds(*cli)) << c.name << "=" << c.value;
    EXPECT_TRUE(cli->config.hub.validate()) << c.name;
  }
}

// Values are in milliseconds. One whose conversion would not fit the steady clock's duration is
// clamped to D::max(), not refused. With that duration in nanoseconds, 9223372036854 ms still fits
// and 9223372036855 ms does not.
TEST(EnvironmentTest, HttpTimersStayWithinTheClocksRange) {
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
  // The same value goes to three timers at once, and each must saturate the same way.
  for (const Case& c : cases) {
    auto cli = parse({}, {{"JOV_HTTP_HEADER_TIMEOUT_MS", c.value},
                          {"JOV_HTTP_BODY_STALL_MS", c.value},
                          {"JOV_STREAM_STALL_MS", c.value}});
    ASSERT_TRUE(cli) << cli.error();
    EXPECT_EQ(cli->options.http.header_timeout, c.want) << c.value;
    EXPECT_EQ(cli->options.http.body_stall_timeout, c.want) << c.value;
    EXPECT_EQ(cli->options.http.stream_stall, c.want) << c.value;
  }
}

// A setting that is not a number, or would switch part of the daemon off,
// is an error naming it, never a default taken without a word.
TEST(EnvironmentTest, ABadSettingIsAnErrorNamingIt) {
  // Each case expects the full error text exactly.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string error;
  };
  // A bad number in the environment is reported with the variable's name, followed by this text
  // and the value quoted after trimming. For example, " ++5 " is quoted as "++5".
  const std::string not_a_number = ": expected a non-negative integer, got ";
  const std::vector<Case> cases = {
      {{}, {{"JOV_HTTP_BODY_BUDGET_BYTES", "256MiB"}}, "JOV_HTTP_BODY_BUDGET_BYTES" + not_a_number + "\"256MiB\""},
      {{}, {{"JOV_HTTP_HEADER_TIMEOUT_MS", "abc"}}, "JOV_HTTP_HEADER_TIMEOUT_MS" + not_a_number + "\"abc\""},
      {{}, {{"JOV_STREAM_STALL_MS", "-1"}}, "JOV_STREAM_STALL_MS" + not_a_number + "\"-1\""},
      {{}, {{"JOV_EVENT_WRITERS_AT_ONCE", "x"}}, "JOV_EVENT_WRITERS_AT_ONCE" + not_a_number + "\"x\""},
      {{}, {{"JOV_VISIBILITY_TIMEOUT_MS", ""}}, "JOV_VISIBILITY_TIMEOUT_MS" + not_a_number + "\"\""},
      {{}, {{"JOV_HTTP_WRITE_STALL_MS", "1e3"}}, "JOV_HTTP_WRITE_STALL_MS" + not_a_number + "\"1e3\""},
      {{},
       {{"JOV_HTTP_HEADER_TIMEOUT_MS", "0"}},
       "JOV_HTTP_HEADER_TIMEOUT_MS: 0 would drop every client whose request head is not there as it connects; give at "
       "least 1"},
      {{},
       {{"JOV_HTTP_BODY_STALL_MS", " 0 "}},
       "JOV_HTTP_BODY_STALL_MS: 0 would cut off every body that pauses between two reads; give at least 1"},
      {{},
       {{"JOV_HTTP_BODY_TIMEOUT_MS", "0"}},
       "JOV_HTTP_BODY_TIMEOUT_MS: 0 would cut off every body that does not come in one read; give at least 1"},
      {{},
       {{"JOV_HTTP_BODY_MIN_RATE", "0"}},
       "JOV_HTTP_BODY_MIN_RATE: 0 would give a large body no more time than a small one; give at least 1"},
      {{},
       {{"JOV_HTTP_MAX_CONNECTIONS", "0"}},
       "JOV_HTTP_MAX_CONNECTIONS: 0 would take no connection (unset: a cap from the descriptor limit); give at least 1"},
      {{},
       {{"JOV_VISIBILITY_TIMEOUT_MS", "0"}},
       "JOV_VISIBILITY_TIMEOUT_MS: 0 would answer every change with 503 before it could show; give at least 1"},
      {{}, {{"JOV_HTTP_HEADER_TIMEOUT_MS", " ++5 "}}, "JOV_HTTP_HEADER_TIMEOUT_MS" + not_a_number + "\"++5\""},
      {{}, {{"JOV_STREAM_STALL_MS", "+"}}, "JOV_STREAM_STALL_MS" + not_a_number + "\"+\""},
      {{},
       {{"JOV_VISIBILITY_TIMEOUT_MS", " 3600001"}},
       "JOV_VISIBILITY_TIMEOUT_MS: too large: at most 3600000, got \"3600001\""},
      {{},
       {{"JOV_VISIBILITY_TIMEOUT_MS", "+3600001"}},
       "JOV_VISIBILITY_TIMEOUT_MS: too large: at most 3600000, got \"+3600001\""},
      {{},
       {{"JOV_HTTP_WRITE_STALL_MS", "18446744073709551616"}},
       "JOV_HTTP_WRITE_STALL_MS: too large: at most 18446744073709551615, got \"18446744073709551616\""},
      // The budget against the largest body a route takes: 0, and just short.
      {{},
       {{"JOV_HTTP_BODY_BUDGET_BYTES", "0"}},
       "JOV_HTTP_BODY_BUDGET_BYTES: 0 is below the largest body a route takes, 67108864 bytes: such requests would "
       "get 503 for good; give at least 67108864"},
      {{},
       {{"JOV_HTTP_BODY_BUDGET_BYTES", "67108863"}},
       "JOV_HTTP_BODY_BUDGET_BYTES: 67108863 is below the largest body a route takes, 67108864 bytes: such requests "
       "would get 503 for good; give at least 67108864"},
      // The strangers' allowance against pairing's limit.
      {{},
       {{"JOV_HTTP_STRANGER_BODY_BUDGET_BYTES", "8191"}},
       "JOV_HTTP_STRANGER_BODY_BUDGET_BYTES: 8191 is below the largest body a route open to callers without "
       "credentials takes, 8192 bytes (pairing): pairing would get 503 for good; give at least 8192"},
      // Lives of 0 while clients may have to authenticate.
      {{"--auth", "on", "--session-ttl-secs", "0"},
       {},
       "--session-ttl-secs: 0 would end every session as it begins, with authentication on; give at least 1"},
      {{"--bind", "192.168.1.10", "--session-ttl-secs", "0"},
       {},
       "--session-ttl-secs: 0 would end every session as it begins, with authentication on; give at least 1"},
      {{"--auth", "on", "--ticket-ttl-secs", "0"},
       {},
       "--ticket-ttl-secs: 0 would refuse every stream ticket, with authentication on; give at least 1"},
      // The environment is read first; the first bad setting is the one told.
      {{"--port", "x"}, {{"JOV_HTTP_BODY_STALL_MS", "x"}}, "JOV_HTTP_BODY_STALL_MS" + not_a_number + "\"x\""},
  };
  // Only the first bad setting is reported; the "--port x" case shows the environment is checked
  // before the arguments.
  for (const Case& c : cases) {
    auto cli = parse(c.args, c.env);
    ASSERT_FALSE(cli) << c.error;
    EXPECT_EQ(cli.error(), c.error);
  }
}

TEST(CliTest, LivesOfZeroAreTakenWhereNobodyAuthenticates) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--auth", "off", "--session-ttl-secs", "0", "--ticket-ttl-secs", "0"},
           {"--session-ttl-secs", "0", "--ticket-ttl-secs", "0"},  // auto, on a loopback address
           {"--bind", "::1", "--session-ttl-secs", "0"}}) {
    auto cli = parse(args);
    ASSERT_TRUE(cli) << args.at(1) << ": " << cli.error();
    EXPECT_EQ(cli->options.session_ttl, Seconds(0));
  }
}

// The settings whose bad value never stops the start each get one warning
// naming the variable, the value and the default the daemon uses instead.
TEST(EnvironmentTest, ALenientSettingsBadValueIsWarnedOfNamingItsDefault) {
  // why defaults to the text for a value that is not a positive whole number. Only the overflowing
  // case supplies its own text.
  struct Case {
    const char* name;
    const char* value;
    const char* fallback;
    const char* why = "is not a positive whole number";
  };
  const Case cases[] = {
      {"JOV_ATTACHMENT_MAX_BYTES", "256MiB", "26214400"},
      {"JOV_ATTACHMENT_MAX_COUNT", "0", "10"},
      {"JOV_CODEX_TURN_IDLE_MS", "abc", "900000"},
      {"JOV_CODEX_QUIET_NOTICE_MS", "10m", "60000"},
      {"JOV_CODEX_QUIET_TICK_MS", "-1", "15000"},
      {"JOV_CODEX_WRITE_DEADLINE_MS", "0", "30000"},
      {"JOV_ACP_TURN_IDLE_MS", "1.5", "900000"},
      {"JOV_ACP_QUIET_NOTICE_MS", "", "60000"},
      {"JOV_ACP_QUIET_TICK_MS", "+", "15000"},
      {"JOV_ACP_WRITE_DEADLINE_MS", "18446744073709551616", "30000", "is too large: at most 18446744073709551615"},
      {"JOV_CODEX_PROBE_REQUEST_MS", "15s", "15000"},
      {"JOV_ACP_PROBE_REQUEST_MS", "-10", "10000"},
      {"JOV_ACP_PROBE_TOTAL_MS", "x", "12000"},
  };
  std::map<std::string, std::string> all;
  std::vector<std::string> want;
  for (const Case& c : cases) {
    // Each warning names the variable and the untrimmed value, gives the reason, then names the
    // default that is used.
    const std::string warning =
        fmt::format("{}: \"{}\" {}; the default, {}, is used", c.name, c.value, c.why, c.fallback);
    // A variable set alone yields exactly one warning.
    EXPECT_EQ(lenient_warnings(env_of({{c.name, c.value}})), std::vector<std::string>{warning});
    all.emplace(c.name, c.value);
    want.push_back(warning);
  }
  // std::map orders the variables by name, so the table's order in the combined result comes from
  // lenient_warnings itself, not from the map.
  EXPECT_EQ(lenient_warnings(env_of(all)), want) << "one line each, in the table's order";
  // Values that are taken, and unset ones, are not warned of; nor do they
  // stop the start.
  EXPECT_TRUE(lenient_warnings(env_of({})).empty());
  // " +1500 " is taken after trimming, with its one plus sign, and gives no warning.
  EXPECT_TRUE(lenient_warnings(env_of({{"JOV_CODEX_TURN_IDLE_MS", " +1500 "}, {"JOV_ATTACHMENT_MAX_COUNT", "3"}})).empty());
  // Bad lenient values never fail the parse; the attachment limits simply keep their defaults of
  // 26214400 bytes and 10.
  auto cli = parse({}, all);
  ASSERT_TRUE(cli) << cli.error();
  EXPECT_EQ(cli->options.attachment_limits.max_bytes, 26'214'400u);
  EXPECT_EQ(cli->options.attachment_limits.max_count, 10u);
}

// The attachment count is read from the environment; there is no command-line option for it.
TEST(CliTest, AttachmentLimitsAreReadThroughTheEnvironment) {
  auto cli = parse({}, {{"JOV_ATTACHMENT_MAX_COUNT", "3"}});
  EXPECT_EQ(cli->options.attachment_limits.max_count, 3u);
}

// A value is always the next argument, so "--name" takes "--port" as the display name. The
// provider and auth words are trimmed and matched case-insensitively. A heartbeat of 0 is
// accepted, --max-pair-attempts is clamped to UINT32_MAX, and --cookie-secure and
// --exit-with-stdin take no value.
TEST(CliTest, OptionsSetTheirFields) {
  auto cli = parse({"--port",
                    "65535",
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
  EXPECT_EQ(cli->config.port, 65535);
  EXPECT_EQ(cli->config.display_name, "--port") << "a value is the next argument whatever it looks like";
  EXPECT_EQ(cli->config.provider, ProviderChoice::real);
  EXPECT_EQ(cli->config.heartbeat, Seconds(0));
  EXPECT_EQ(cli->config.shutdown_grace, Seconds(2));
  EXPECT_EQ(cli->options.ring_size, 100u);
  // A ring of 100 sets both hub capacities to 100.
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

// The last of repeated options wins. The broadcast capacity follows the ring size only up to 1024:
// 100 and 16 are kept, while 5000 leaves it at 1024.
TEST(CliTest, LaterOptionsWinAndBigRingsKeepTheBroadcastDepth) {
  auto cli = parse({"--fake", "--real", "--fake", "--ring-size", "5000", "--port", "1", "--port", "0"});
  ASSERT_TRUE(cli) << cli.error();
  EXPECT_EQ(cli->config.provider, ProviderChoice::fake);
  EXPECT_EQ(cli->config.port, 0);
  EXPECT_EQ(cli->config.hub.replay_capacity, 5000u);
  EXPECT_EQ(cli->config.hub.broadcast_capacity, 1024u);
}

// --bind is trimmed before it is resolved. The trimmed text is kept, not lower-cased, as
// bind_host, so "LOCALHOST" stays as given while the address becomes 127.0.0.1.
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

// Every usage error of the command line, each text exactly as "vize: "
// follows it: a value the user gave is quoted, and a bad number does not
// name its option.
TEST(CliTest, UsageErrorsHaveTheirTexts) {
  // Each case expects the full error text, with no "vize: " prefix.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Unlike environment errors, a bad command-line number does not name its option.
  const std::string not_a_number = "expected a non-negative integer, got ";
  const std::vector<Case> cases = {
      // "{} requires a value", with the bare option name.
      {{"--port"}, "--port requires a value"},
      {{"--name"}, "--name requires a value"},
      {{"--ring-size"}, "--ring-size requires a value"},
      {{"--bind"}, "--bind requires a value"},
      // "invalid --port {}": anything but an optional "+" and digits within
      // 16 bits, overflow included.
      {{"--port", "65536"}, "invalid --port \"65536\""},
      {{"--port", "+65536"}, "invalid --port \"+65536\""},
      {{"--port", "99999999999999999999"}, "invalid --port \"99999999999999999999\""},
      {{"--port", "-1"}, "invalid --port \"-1\""},
      {{"--port", "-"}, "invalid --port \"-\""},
      {{"--port", ""}, "invalid --port \"\""},
      {{"--port", "+"}, "invalid --port \"+\""},
      {{"--port", "++80"}, "invalid --port \"++80\""},
      {{"--port", " 80"}, "invalid --port \" 80\""},
      {{"--port", "8o"}, "invalid --port \"8o\""},
      {{"--port", "80\t"}, "invalid --port \"80\\t\""},
      // "unknown argument {}".
      {{"--bogus"}, "unknown argument \"--bogus\""},
      {{"--port=8080"}, "unknown argument \"--port=8080\""},
      {{"-v"}, "unknown argument \"-v\""},
      {{"say \"hi\"\\\n"}, "unknown argument \"say \\\"hi\\\"\\\\\\n\""},
      {{"--bogus", "--port"}, "unknown argument \"--bogus\""},
      // "unknown provider {}; ...", the trimmed, lower-cased value.
      {{"--provider", " X "}, "unknown provider \"x\"; expected \"fake\" or \"real\""},
      // "expected a non-negative integer, got {}": every number but the
      // port, overflow included.
      {{"--ring-size", "-3"}, not_a_number + "\"-3\""},
      {{"--ring-size", "abc"}, not_a_number + "\"abc\""},
      {{"--ring-size", "+"}, not_a_number + "\"+\""},
      {{"--session-ttl-secs", "12h"}, not_a_number + "\"12h\""},
      {{"--ticket-ttl-secs", ""}, not_a_number + "\"\""},
      {{"--pair-ttl-secs", "-1"}, not_a_number + "\"-1\""},
      {{"--pair-ttl-secs", "18446744073709551616"}, not_a_number + "\"18446744073709551616\""},
      {{"--max-pair-attempts", "five"}, not_a_number + "\"five\""},
      {{"--lockout-secs", "+18446744073709551616"}, not_a_number + "\"+18446744073709551616\""},
      {{"--heartbeat-secs", "1\t"}, not_a_number + "\"1\\t\""},
      {{"--shutdown-grace-secs", "++5"}, not_a_number + "\"++5\""},
      {{"--shutdown-grace-secs", "5s"}, not_a_number + "\"5s\""},
      // The two counts that may not be 0.
      {{"--ring-size", "0"}, "--ring-size must be > 0"},
      {{"--ring-size", "+0"}, "--ring-size must be > 0"},
      {{"--max-pair-attempts", "0"}, "--max-pair-attempts must be >= 1"},
      {{"--max-pair-attempts", "+00"}, "--max-pair-attempts must be >= 1"},
      // The bind address.
      {{"--bind", "   "}, "--bind requires a non-empty host or IP"},
      {{"--bind", ""}, "--bind requires a non-empty host or IP"},
      // The authentication mode's own text.
      {{"--auth", " YES "}, "unknown --auth mode \"yes\"; expected \"auto\", \"on\", or \"off\""},
  };
  // Only the first error is reported: "--bogus --port" reports the unknown argument, not the
  // missing value.
  for (const Case& c : cases) {
    auto cli = parse(c.args);
    ASSERT_FALSE(cli) << c.error;
    EXPECT_EQ(cli.error(), c.error);
  }
}

// Every number of the command line takes one optional leading "+".
TEST(CliTest, NumbersTakeOneLeadingPlus) {
  // A single leading "+" and leading zeros are accepted on every number. A heartbeat of UINT64_MAX
  // is kept as a count without being clamped.
  auto cli = parse({"--port", "+8080", "--ring-size", "+16", "--session-ttl-secs", "+60", "--ticket-ttl-secs", "+7",
                    "--pair-ttl-secs", "+0", "--max-pair-attempts", "+3", "--lockout-secs", "+9", "--heartbeat-secs",
                    "+18446744073709551615", "--shutdown-grace-secs", "+02"});
  ASSERT_TRUE(cli) << cli.error();
  EXPECT_EQ(cli->config.port, 8080);
  EXPECT_EQ(cli->options.ring_size, 16u);
  EXPECT_EQ(cli->config.hub.replay_capacity, 16u);
  EXPECT_EQ(cli->config.hub.broadcast_capacity, 16u);
  EXPECT_EQ(cli->options.session_ttl, Seconds(60));
  EXPECT_EQ(cli->options.ticket_ttl, Seconds(7));
  EXPECT_FALSE(cli->options.pair_ttl) << "+0 is 0: the code never expires";
  EXPECT_EQ(cli->options.max_pair_attempts, 3u);
  EXPECT_EQ(cli->options.lockout, Seconds(9));
  EXPECT_EQ(cli->config.heartbeat.count(), UINT64_MAX);
  EXPECT_EQ(cli->config.shutdown_grace, Seconds(2));
  // Running std::stoul on the digits after an optional "+" must give the parsed port, so "00080"
  // is 80 and "+0" is 0.
  for (const std::string& port : std::vector<std::string>{"+0", "0", "+65535", "00080"}) {
    auto with_port = parse({"--port", port});
    ASSERT_TRUE(with_port) << port << ": " << with_port.error();
    EXPECT_EQ(with_port->config.port, std::stoul(port.substr(port.starts_with('+') ? 1 : 0))) << port;
  }
}

// An unresolvable host name is a usage error: the quoted host comes first, followed by the
// resolver's reason.
TEST(CliTest, BindNamesThatDoNotResolveAreUsageErrors) {
  auto cli = parse({"--bind", "no-such-host.invalid"});
  ASSERT_FALSE(cli);
  EXPECT_TRUE(cli.error().starts_with("invalid --bind address \"no-such-host.invalid\": ")) << cli.error();
}

// The usage text has exactly 31 lines and ends with ".\n". Specific lines are pinned by their
// index, counted from 0.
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
