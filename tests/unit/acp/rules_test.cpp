// The pure rules of the ACP session: timing values, texts, settings matching,
// permission choice, stop reasons, content blocks and probe options.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/text.h"
#include "json/parse.h"
#include "json/write.h"
#include "providers/acp/turn_bookkeeping.h"
#include "providers/acp/probe.h"
#include "providers/acp/prompt.h"
#include "providers/acp/session.h"
#include "providers/acp/timing.h"
#include "providers/acp/line_policy.h"

namespace jov::providers::acp {
namespace {

using namespace std::chrono_literals;

TEST(AcpTimingTest, OnlyPositiveMillisecondCountsReplaceTheDefault) {
  struct Case {
    const char* text;
    rt::Duration turn_idle;
  };
  // A value replaces the 900 s default only when it is digits, with an optional plus and
  // surrounding blanks, that form a positive count within 64 bits. Zero, negatives, a bare sign,
  // units, fractions and one past the largest 64-bit value all keep the default. The largest
  // 64-bit value is accepted and goes through saturating_millis.
  const std::vector<Case> cases = {
      {"", 900s},
      {"0", 900s},
      {"-5", 900s},
      {"+", 900s},
      {"-", 900s},
      {"5s", 900s},
      {"1.5", 900s},
      {"18446744073709551616", 900s},
      {" 2500 \t", 2500ms},
      {"+5000", 5000ms},
      {"18446744073709551615", rt::saturating_millis(18446744073709551615ULL)},
  };
  for (const auto& c : cases) {
    ::setenv("JOV_ACP_TURN_IDLE_MS", c.text, 1);
    EXPECT_EQ(AcpTiming::from_env().turn_idle, c.turn_idle) << base::quoted(c.text);
  }

  ::setenv("JOV_ACP_TURN_IDLE_MS", " 2500 ", 1);
  ::setenv("JOV_ACP_QUIET_NOTICE_MS", "12s", 1);
  ::unsetenv("JOV_ACP_QUIET_TICK_MS");
  ::setenv("JOV_ACP_WRITE_DEADLINE_MS", "700", 1);
  // A quiet notice given with a unit falls back to 60 s, and an unset tick gives 15 s, while the
  // valid idle and write values still apply. Each variable is read on its own.
  const AcpTiming t = AcpTiming::from_env();
  EXPECT_EQ(t.turn_idle, 2500ms);
  EXPECT_EQ(t.quiet_notice, 60s);
  EXPECT_EQ(t.quiet_tick, 15s);
  EXPECT_EQ(t.write_deadline, 700ms);
  ::unsetenv("JOV_ACP_TURN_IDLE_MS");
  ::unsetenv("JOV_ACP_QUIET_NOTICE_MS");
  ::unsetenv("JOV_ACP_WRITE_DEADLINE_MS");
}

TEST(AcpTimingTest, DurationsShowWholeSecondsAndMinutes) {
  struct Case {
    rt::Duration d;
    const char* text;
  };
  const std::vector<Case> cases = {{59900ms, "59s"}, {45s, "45s"},      {60s, "1m 00s"},   {61s, "1m 01s"},
                                   {125s, "2m 05s"}, {600s, "10m 00s"}, {3600s, "60m 00s"}};
  // Below a minute, whole seconds are shown with fractions dropped (59.9 s shows as 59s). From a
  // minute on, the form is minutes plus two-digit seconds with no hour unit, so 3600 s shows as
  // 60m 00s.
  for (const auto& c : cases) EXPECT_EQ(format_quiet_duration(c.d), c.text);
  // The first duration is the silence and the second the elapsed time.
  EXPECT_EQ(quiet_notice_text(61s, 125s),
            "ACP agent has sent nothing for 1m 01s; the turn is still running (2m 05s elapsed). Press Stop to end it.");
}

TEST(AcpTimingTest, SettingsComeFromTheAcpConfiguration) {
  core::AgentConfig config{core::AgentConfig::Acp{
      "agent", {"--x", "--model", "GPT-5", "--model", "o3"}, {}, core::ReasoningEffort::create("high"), {}}};
  // When --model appears twice in the arguments, the first value wins. The configured reasoning
  // effort becomes the thought level.
  const auto s = AcpSessionSettings::from_config(config);
  EXPECT_EQ(s.model, "GPT-5");
  EXPECT_EQ(s.thought_level, "high");
  // A configuration that is not ACP yields neither setting.
  const auto none = AcpSessionSettings::from_config(core::AgentConfig{core::AgentConfig::Fake{"echo"}});
  EXPECT_FALSE(none.model);
  EXPECT_FALSE(none.thought_level);
}

SessionConfigOption select(std::string id, std::string category, std::string current,
                           std::vector<ConfigChoice> choices) {
  // The fields are id, name, description, category, kind, current value and choices. Name and
  // description are left empty here.
  return SessionConfigOption{std::move(id),     "", std::nullopt, std::move(category), "select", std::move(current),
                             std::move(choices)};
}

TEST(AcpSettingsTest, WantedModelAndLevelPickTheFirstMatchingChoice) {
  const auto mode = select("m", "mode", "ask", {{"gpt-5", "x"}});
  const auto model_o3 = select("model", "model", "o3", {{"gpt-5", "Big"}, {"o3", "Small"}});
  const auto model_gpt5 = select("model", "model", "gpt-5", {{"gpt-5", "Big"}, {"o3", "Small"}});
  const auto model_named = select("model", "model", "o3", {{"g5-2025", "GPT-5"}, {"o3", "Small"}});
  const auto model_none = select("model", "model", "o3", {{"o4", "O4"}});
  const auto level = select("effort", "thought_level", "low", {{"low", "Low"}, {"high", "High"}});
  auto boolean = select("fast", "model", "", {{"gpt-5", "GPT-5"}});
  boolean.kind = "boolean";
  using Changes = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::vector<SessionConfigOption> options;
    AcpSessionSettings settings;
    Changes changes;
  };
  // A wanted value matches a choice's value or its name, ignoring case, and the change names the
  // choice's value. There is no change when the current value already matches or no choice
  // matches. A blank level is ignored. Changes follow option order, so effort comes before model.
  // The mode option is never changed, though it offers "gpt-5", and a boolean option is left alone
  // even in the model category.
  const std::vector<Case> cases = {
      {"model differs", {mode, model_o3}, {"GPT-5", std::nullopt}, {{"model", "gpt-5"}}},
      {"model already set", {mode, model_gpt5}, {"GPT-5", std::nullopt}, {}},
      {"match by name", {model_named}, {"GPT-5", std::nullopt}, {{"model", "g5-2025"}}},
      {"no match", {model_none}, {"GPT-5", std::nullopt}, {}},
      {"blank level", {level}, {std::nullopt, " \t"}, {}},
      {"level and model", {level, model_o3}, {"gpt-5", "HIGH"}, {{"effort", "high"}, {"model", "gpt-5"}}},
      {"boolean left alone", {boolean}, {"GPT-5", std::nullopt}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(config_changes(c.options, c.settings), c.changes) << c.name;
}

TEST(AcpPermissionTest, OneTimeOptionsComeFirst) {
  auto opts = [](std::vector<std::string> kinds) {
    std::vector<PermissionOption> out;
    for (const auto& k : kinds) out.push_back(PermissionOption{"id-" + k, k, k});
    return out;
  };
  // Without the flag, an allow option is chosen, once before always. With only reject options,
  // nothing is chosen.
  EXPECT_EQ(choose_permission_option(opts({"allow_always", "allow_once"}), false), "id-allow_once");
  EXPECT_EQ(choose_permission_option(opts({"allow_always", "reject_once"}), false), "id-allow_always");
  EXPECT_EQ(choose_permission_option(opts({"reject_once", "reject_always"}), false), std::nullopt);
  // With the flag set, a reject option is chosen, once before always, and allow options alone give
  // nothing.
  EXPECT_EQ(choose_permission_option(opts({"reject_always", "allow_once"}), true), "id-reject_always");
  EXPECT_EQ(choose_permission_option(opts({"reject_always", "reject_once"}), true), "id-reject_once");
  EXPECT_EQ(choose_permission_option(opts({"allow_once"}), true), std::nullopt);
  // A chosen option id is sent as "selected", and no choice is sent as "cancelled".
  EXPECT_EQ(json::to_text(permission_outcome(std::string("x"))),
            R"({"outcome":{"outcome":"selected","optionId":"x"}})");
  EXPECT_EQ(json::to_text(permission_outcome(std::nullopt)), R"({"outcome":{"outcome":"cancelled"}})");
}

TEST(AcpWatchdogTest, StepsFollowIdleLimitNoticesAndPermissions) {
  // Idle limit 900 s, notice after 60 s and a tick of 15 s. The two durations are equal in every
  // call here.
  const AcpTiming t{900s, 60s, 15s};
  using K = WatchdogStep::Kind;
  // The watchdog waits until the notice is due, and from then on notifies each tick. The last tick
  // is cut short to reach the limit: at 895 s the next step is in 5 s. At the limit the turn
  // fails. With the last argument true, even 1200 s only waits a tick.
  EXPECT_EQ(watchdog_step(t, 0s, 0s, false), (WatchdogStep{K::wait, 60s}));
  EXPECT_EQ(watchdog_step(t, 59s, 59s, false), (WatchdogStep{K::wait, 1s}));
  EXPECT_EQ(watchdog_step(t, 60s, 60s, false), (WatchdogStep{K::notify, 15s}));
  EXPECT_EQ(watchdog_step(t, 895s, 895s, false), (WatchdogStep{K::notify, 5s}));
  EXPECT_EQ(watchdog_step(t, 900s, 900s, false), (WatchdogStep{K::fail, {}}));
  EXPECT_EQ(watchdog_step(t, 1200s, 1200s, true), (WatchdogStep{K::wait, 15s}));
  const AcpTiming short_idle{2s, 60s, 15s};  // the limit comes before any notice
  // The first wait runs straight to the 2 s limit.
  EXPECT_EQ(watchdog_step(short_idle, 0s, 0s, false), (WatchdogStep{K::wait, 2s}));
  EXPECT_EQ(watchdog_step(short_idle, 2s, 2s, false), (WatchdogStep{K::fail, {}}));
}

// Assumes valid JSON: the parse result is dereferenced without a check.
json::Value parse(std::string_view text) { return *json::parse(text); }

TEST(AcpPromptTest, StopReasonsAndErrorsMapToTurnEnds) {
  struct Case {
    jsonrpc::Reply reply;
    core::TurnState state;
    std::optional<std::string> message;
  };
  // end_turn completes the turn and cancelled cancels it. Every other reason fails it, with known
  // reasons named in capitalised form, an unknown one shown as received, and a missing one shown
  // as null. An RPC error fails the turn with its message and data.
  const std::vector<Case> cases = {
      {parse(R"({"stopReason":"end_turn"})"), core::TurnState::completed, std::nullopt},
      {parse(R"({"stopReason":"cancelled"})"), core::TurnState::cancelled, std::nullopt},
      {parse(R"({"stopReason":"refusal"})"), core::TurnState::failed,
       "ACP prompt ended with unexpected stopReason Refusal"},
      {parse(R"({"stopReason":"max_tokens"})"), core::TurnState::failed,
       "ACP prompt ended with unexpected stopReason MaxTokens"},
      {parse(R"({"stopReason":"max_turn_requests"})"), core::TurnState::failed,
       "ACP prompt ended with unexpected stopReason MaxTurnRequests"},
      {parse(R"({"stopReason":"paused"})"), core::TurnState::failed,
       "ACP prompt ended with unexpected stopReason paused"},
      {parse(R"({})"), core::TurnState::failed, "ACP prompt ended with unexpected stopReason null"},
      {std::unexpected(RpcError{-32603, "Internal error", json::Value("model overloaded")}), core::TurnState::failed,
       "ACP session/prompt failed: Internal error: model overloaded"},
  };
  for (const auto& c : cases) {
    const PromptEnd end = prompt_end_for(c.reply);
    EXPECT_EQ(end.state, c.state) << c.message.value_or("-");
    EXPECT_EQ(end.message, c.message);
  }
}

class AcpBlocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name carries the process id, and TearDown removes it with everything inside.
    dir_ = std::filesystem::temp_directory_path() / fmt::format("vize-acp-blocks-{}", ::getpid());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string file(const std::string& name, const std::string& bytes) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  std::filesystem::path dir_;
};

TEST_F(AcpBlocksTest, AttachmentsBecomeInlineTextImagesOrLinks) {
  const std::string notes = file("notes.md", "# Notes\n\u00e9t\u00e9");
  const std::string binary = file("bad.txt", "\xff\xfe");
  const std::string png = file("dot.png", "PNG");
  using A = core::ProviderAttachment;
  struct Case {
    const char* name;
    A attachment;
    std::vector<std::string> blocks;  // compact JSON of the blocks after the text
  };
  const std::string label = "Attachment: notes.md (text/markdown, 262144 bytes)";
  // The size given in the attachment is what decides, not the file's real size. Text is inlined up
  // to 262144 bytes, but only for a lowercase text type and valid UTF-8 content. Otherwise a text
  // block names the path and a resource link follows. An image up to 8388608 bytes is sent as
  // base64 ("PNG" becomes "UE5H"). A missing image falls back to a link. A size beyond int64 is
  // shown in full in the text but capped at INT64_MAX in the link.
  const std::vector<Case> cases = {
      {"no path",
       A{"a.bin", "application/zip", std::nullopt, 7},
       {R"j({"type":"text","text":"Attachment: a.bin (application/zip, 7 bytes)"})j"}},
      {"inline at the limit",
       A{"notes.md", "text/markdown", notes, 262144},
       {json::to_text(text_block(label + "\n# Notes\n\u00e9t\u00e9"))}},
      {"too big to inline",
       A{"notes.md", "text/markdown", notes, 262145},
       {json::to_text(text_block("Attachment: notes.md (text/markdown, 262145 bytes) at " + notes)),
        json::to_text(resource_link_block("notes.md", "file://" + notes, "text/markdown", 262145))}},
      {"capital mime",
       A{"notes.md", "Text/plain", notes, 10},
       {json::to_text(text_block("Attachment: notes.md (Text/plain, 10 bytes) at " + notes)),
        json::to_text(resource_link_block("notes.md", "file://" + notes, "Text/plain", 10))}},
      {"json with charset",
       A{"notes.md", "application/json; charset=utf-8", notes, 10},
       {json::to_text(text_block("Attachment: notes.md (application/json; charset=utf-8, 10 bytes) at " + notes)),
        json::to_text(resource_link_block("notes.md", "file://" + notes, "application/json; charset=utf-8", 10))}},
      {"not utf-8",
       A{"bad.txt", "text/plain", binary, 2},
       {json::to_text(text_block("Attachment: bad.txt (text/plain, 2 bytes) at " + binary)),
        json::to_text(resource_link_block("bad.txt", "file://" + binary, "text/plain", 2))}},
      {"image at the limit",
       A{"dot.png", "image/png", png, 8388608},
       {json::to_text(text_block("Attachment: dot.png (image/png, 8388608 bytes) at " + png)),
        json::to_text(image_block("UE5H", "image/png", "file://" + png))}},
      {"image too big",
       A{"dot.png", "image/png", png, 8388609},
       {json::to_text(text_block("Attachment: dot.png (image/png, 8388609 bytes) at " + png)),
        json::to_text(resource_link_block("dot.png", "file://" + png, "image/png", 8388609))}},
      {"missing image",
       A{"gone.png", "image/png", (dir_ / "gone.png").string(), 5},
       {json::to_text(text_block("Attachment: gone.png (image/png, 5 bytes) at " + (dir_ / "gone.png").string())),
        json::to_text(resource_link_block("gone.png", "file://" + (dir_ / "gone.png").string(), "image/png", 5))}},
      {"size beyond int64",
       A{"x", "a/b", "/x", UINT64_MAX},
       {json::to_text(text_block(fmt::format("Attachment: x (a/b, {} bytes) at /x", UINT64_MAX))),
        json::to_text(resource_link_block("x", "file:///x", "a/b", INT64_MAX))}},
  };
  for (const auto& c : cases) {
    const json::Array blocks = prompt_blocks("hi", {c.attachment});
    ASSERT_EQ(blocks.size(), c.blocks.size() + 1) << c.name;
    EXPECT_EQ(json::to_text(blocks[0]), R"({"type":"text","text":"hi"})") << c.name;
    for (std::size_t i = 0; i < c.blocks.size(); ++i) EXPECT_EQ(json::to_text(blocks[i + 1]), c.blocks[i]) << c.name;
  }
  // Even an empty prompt with no attachments yields its one text block.
  EXPECT_EQ(prompt_blocks("", {}).size(), 1u);

  const std::string long_text = file("long.txt", std::string(70000, 'x'));
  // A declared size of 70000 is under the inline limit, yet only the first 65536 characters of the
  // content are inlined after the label.
  const json::Array cut = prompt_blocks("t", {A{"long.txt", "text/plain", long_text, 70000}});
  EXPECT_EQ(cut[1].find("text")->as_string(),
            "Attachment: long.txt (text/plain, 70000 bytes)\n" + std::string(65536, 'x'));
}

TEST(AcpPromptTest, Base64IsStandardAndPadded) {
  // One, two and three input bytes give two, one and no padding characters. 0xfb 0xff exercises
  // "+" and "/".
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
}

// An update is read when it names its session and its kind; a reply or
// thought chunk whose text block has no text lacks what the session reads.
// Content that is no text, and kinds the session does not act on, are no
// fault.
TEST(AcpUpdateRulesTest, AnUpdateIsReadOrSaysWhatItLacks) {
  struct Case {
    const char* params;
    std::string want;
  };
  // Content that is not text, and kinds other than message and thought chunks, give no text ("-")
  // but still read. Empty text reads as "[]", distinct from missing text. A sessionId that is not
  // a string counts as missing, and params of null fail at the first check.
  const Case cases[] = {
      {R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}})",
       "s agent_message_chunk [hi]"},
      {R"({"sessionId":"s","update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":""}}})",
       "s agent_thought_chunk []"},
      {R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":""}}})",
       "s agent_message_chunk -"},
      {R"({"sessionId":"s","update":{"sessionUpdate":"tool_call","content":{"type":"text"}}})", "s tool_call -"},
      {R"({"sessionId":"s","update":{"sessionUpdate":"plan"}})", "s plan -"},
      {R"({"update":{"sessionUpdate":"plan"}})", "fails: no sessionId"},
      {R"({"sessionId":7,"update":{"sessionUpdate":"plan"}})", "fails: no sessionId"},
      {R"({"sessionId":"s"})", "fails: no update"},
      {R"({"sessionId":"s","update":"plan"})", "fails: no update"},
      {R"({"sessionId":"s","update":{"content":{"type":"text","text":"x"}}})", "fails: no update.sessionUpdate"},
      {R"({"sessionId":"s","update":{"sessionUpdate":3}})", "fails: no update.sessionUpdate"},
      {R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text"}}})",
       "fails: agent_message_chunk without content.text"},
      {R"({"sessionId":"s","update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":1}}})",
       "fails: agent_thought_chunk without content.text"},
      {"null", "fails: no sessionId"},
  };
  for (const Case& c : cases) {
    auto update = read_session_update(parse(c.params));
    const std::string got = update ? fmt::format("{} {} {}", update->session_id, update->kind,
                                                 update->text ? "[" + *update->text + "]" : std::string("-"))
                                   : "fails: " + update.error();
    EXPECT_EQ(got, c.want) << c.params;
  }
}

TEST(AcpProbeRulesTest, OptionsAndCapabilitiesAreReadFromTheAnswers) {
  auto answer = read_new_session_answer(parse(R"({"sessionId":"s","configOptions":[
    {"id":"mode","name":"Mode","category":"mode","type":"select","currentValue":"a","options":[{"value":"a","name":"A"}]},
    {"id":"model","name":"Model","category":"model","type":"select","currentValue":"b","description":"d",
     "options":[{"group":"g1","name":"G1","options":[{"value":"a","name":"A"},{"value":"b","name":"B"}]},
                {"group":"g2","name":"G2","options":[{"value":"c","name":"C"}]}]},
    {"id":"fast","name":"Fast","type":"boolean","currentValue":true},
    {"name":"no id"},
    {"id":"lvl","name":"Level","category":"thought_level","type":"select","currentValue":"x","options":[]}]})"));
  ASSERT_TRUE(answer);
  // Grouped choices are flattened in order. A boolean option keeps no choices and no current
  // value, since true is not text. An option without an id is dropped, so five entries give four
  // options. A select with an empty choice list is still kept.
  const auto options = session_options(*answer->config_options);
  ASSERT_EQ(options.size(), 4u);
  EXPECT_EQ(options[0].category, AcpConfigCategory::other);
  EXPECT_EQ(
      options[1],
      (AcpConfigOption{"model", "Model", {{"a", "A"}, {"b", "B"}, {"c", "C"}}, "d", "b", AcpConfigCategory::model}));
  EXPECT_EQ(options[2], (AcpConfigOption{"fast", "Fast", {}, std::nullopt, std::nullopt, AcpConfigCategory::other}));
  EXPECT_EQ(options[3].category, AcpConfigCategory::thought_level);
  // An answer without configOptions reads with an empty config_options, while one without
  // sessionId does not read at all.
  EXPECT_FALSE(read_new_session_answer(parse(R"({"sessionId":"s"})"))->config_options);
  EXPECT_FALSE(read_new_session_answer(parse(R"({"session":"s"})")));

  auto init = read_initialize_answer(parse(R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true,
      "promptCapabilities":{"image":true,"audio":false,"embeddedContext":true},"sessionCapabilities":{"list":{}}}})"));
  ASSERT_TRUE(init);
  // Only capabilities set to true are named, so audio is left out, and sessionCapabilities.list
  // becomes "sessionList".
  EXPECT_EQ(capability_names(*init),
            (std::vector<std::string>{"loadSession", "image", "embeddedContext", "sessionList"}));
  EXPECT_FALSE(init->agent_name);
  // A protocolVersion given as a string is rejected.
  EXPECT_FALSE(read_initialize_answer(parse(R"({"protocolVersion":"1"})")));
}

}  // namespace
}  // namespace jov::providers::acp
