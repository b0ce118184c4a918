/*
 * Checks the Delegation record: its defaults, its JSON form against golden text, and how strictly
 * stored documents are read. kRootFields holds one root's fields without braces, so tests can wrap
 * it, put a tag before it, or edit single keys through with(). expect_reads then checks each
 * edited document against either the text written back or an error message. The enums and is_open
 * are checked on their own.
 */
#include "core/delegation.h"

#include <gtest/gtest.h>

#include "read_table.h"

namespace jov::core {
namespace {

using testing::expect_reads;

Delegation sample_root() {
  // A root: root_id equals its own id and there is no parent, matching the nulls in kRootFields.
  Delegation d;
  d.id = DelegationId("d1");
  d.root_id = DelegationId("d1");
  d.origin = Origin::person_message(ThreadId("t0"), "please review");
  d.requester = Requester::bot(AgentRef::local(AgentId("a0")), ThreadId("t0"));
  d.assignee =
      Assignee{AgentRef::local(AgentId("a1")), DestinationRef{std::nullopt, DestinationKind::direct, ThreadId("")}};
  d.brief = "review the patch";
  d.budgets = DelegationBudgets{1000, 0, 0, 0};
  d.created_at_ms = 1000;
  d.updated_at_ms = 1000;
  return d;
}

// Field text in write order, without the outer braces. It must stay in step with sample_root,
// since tests compare it with what that record writes.
const char kRootFields[] =
    R"("id":"d1","root_id":"d1","parent_id":null,"depth":0,)"
    R"("origin":{"kind":"person","source":"chat","reference":"t0","quote":"please review","server":null},)"
    R"("requester":{"kind":"bot","agent":{"server":null,"agent":"a0"},"thread_id":"t0"},)"
    R"("assignee":{"agent":{"server":null,"agent":"a1"},"destination":{"server":null,"kind":"direct","thread_id":""}},)"
    R"("mode":"work","reply":"resume","status":"queued","brief":"review the patch","done_when":null,"result":null,)"
    R"("budgets":{"since_ms":1000,"requests":0,"executions":0,"wakes":0},"auth":null,)"
    R"("created_at_ms":1000,"updated_at_ms":1000,"version":1)";

TEST(Delegation, DefaultIsAFreshQueuedRoot) {
  Delegation d;
  // A default record is its own root, and two defaults get different ids.
  EXPECT_EQ(d.root_id, d.id);
  EXPECT_NE(d.id, Delegation{}.id);
  EXPECT_EQ(d.origin, (Origin{OriginKind::outside, "unknown", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(d.requester, Requester::user(UserRef{std::nullopt, UserId("unknown")}));
  EXPECT_EQ(d.mode, DelegationMode::work);
  EXPECT_EQ(d.reply, DelegationReply::resume);
  EXPECT_EQ(d.status, DelegationStatus::queued);
  EXPECT_EQ(d.version, 1u);
}

TEST(Delegation, RootRoundTripsWithNulls) {
  const Delegation d = sample_root();
  const std::string text = std::string("{") + kRootFields + "}";
  EXPECT_EQ(json::to_text(d), text);
  auto back = json::from_text<Delegation>(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, d);
}

TEST(Delegation, ClosedChildRoundTrips) {
  Delegation d = sample_root();
  d.id = DelegationId("d2");
  d.parent_id = DelegationId("d1");
  d.depth = 1;
  d.requester = Requester::user(UserRef{std::nullopt, UserId("u1")});
  d.mode = DelegationMode::notify;
  d.reply = DelegationReply::none;
  d.status = DelegationStatus::cancelled;
  d.done_when = "tests pass";
  d.result = "stopped by u1";
  d.auth = CapabilityRef{"cap-7"};
  // Uses the u32 and u64 maxima so the round trip shows the largest values survive exactly.
  d.budgets = DelegationBudgets{1000, 4294967295u, 2, 3};
  d.updated_at_ms = 18446744073709551615u;
  const std::string text = json::to_text(d);
  EXPECT_EQ(
      text,
      R"({"id":"d2","root_id":"d1","parent_id":"d1","depth":1,)"
      R"("origin":{"kind":"person","source":"chat","reference":"t0","quote":"please review","server":null},)"
      R"("requester":{"kind":"user","user":{"server":null,"user":"u1"}},)"
      R"("assignee":{"agent":{"server":null,"agent":"a1"},"destination":{"server":null,"kind":"direct","thread_id":""}},)"
      R"("mode":"notify","reply":"none","status":"cancelled","brief":"review the patch","done_when":"tests pass",)"
      R"("result":"stopped by u1","budgets":{"since_ms":1000,"requests":4294967295,"executions":2,"wakes":3},)"
      R"("auth":"cap-7","created_at_ms":1000,"updated_at_ms":18446744073709551615,"version":1})");
  auto back = json::from_text<Delegation>(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, d);
}

TEST(Delegation, EventPayloadFollowsTheTag) {
  json::Writer w;
  w.begin_object();
  w.key("type");
  w.string("delegation_updated");
  // write_json_fields writes the fields without braces, letting the caller put the type tag first,
  // as event payloads do.
  write_json_fields(w, sample_root());
  w.end_object();
  EXPECT_EQ(w.text(), std::string(R"({"type":"delegation_updated",)") + kRootFields + "}");
}

// The stored document with one key replaced (or removed when `value` is empty).
std::string with(std::string_view key, std::string_view value) {
  std::string fields = kRootFields;
  const std::string needle = "\"" + std::string(key) + "\":";
  // Finds the first occurrence of the quoted key anywhere in the text, so it must be given a key
  // whose first occurrence is top-level.
  std::size_t at = fields.find(needle);
  EXPECT_NE(at, std::string::npos) << key;
  std::size_t end = at + needle.size();
  int depth = 0;
  // Walks to the comma that ends the value, counting braces and brackets so that commas inside
  // nested objects are skipped. This relies on no string in kRootFields holding a comma or
  // bracket. For the last key, end stops at the text's size.
  for (; end < fields.size(); ++end) {
    char c = fields[end];
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    if (c == ',' && depth == 0) break;
  }
  if (value.empty()) {
    // Removes the key and its trailing comma. The last key has no comma after it, so the comma
    // before it is left behind and dropped next. Example: removing version leaves the text ending
    // in the updated_at_ms value.
    fields.erase(at, end - at + (end < fields.size() ? 1 : 0));
    if (!fields.empty() && fields.back() == ',') fields.pop_back();
  } else {
    // Replaces only the value, keeping the key.
    fields.replace(at + needle.size(), end - at - needle.size(), value);
  }
  return "{" + fields + "}";
}

TEST(ReadDelegation, StoredDocuments) {
  const std::string root = std::string("ok:{") + kRootFields + "}";
  // Each row pairs an input with what reading expects: ok: plus the text written back, or err:
  // plus the message. Optional keys may be missing, an unknown key is skipped, a repeated key is
  // an error, and budgets also read from a four-element array.
  expect_reads<Delegation>({
      {with("auth", ""), root},
      {with("parent_id", ""), root},
      {with("done_when", ""), root},
      {std::string("{\"later\":{\"x\":[1]},") + kRootFields + "}", root},
      {with("version", ""), "err:missing field `version`"},
      {with("requester", ""), "err:missing field `requester`"},
      {with("origin", ""), "err:missing field `origin`"},
      {with("origin", "null"), "err:origin: invalid type: null, expected struct Origin"},
      {with("requester", "null"), "err:requester: invalid type: null, expected internally tagged enum Requester"},
      {std::string("{") + kRootFields + ",\"brief\":\"again\"}", "err:duplicate field `brief`"},
      {with("status", R"("resume")"), std::string("ok:") + with("status", R"("resume")")},
      {with("status", R"("done")"),
       "err:status: unknown variant `done`, expected one of `queued`, `running`, `needs_input`, `waiting`, `resume`, "
       "`completed`, `failed`, `cancelled`"},
      {with("mode", R"("Work")"), "err:mode: unknown variant `Work`, expected one of `work`, `consult`, `notify`"},
      {with("reply", R"("wake")"), "err:reply: unknown variant `wake`, expected one of `resume`, `poll`, `none`"},
      {with("budgets", R"({"since_ms":1,"requests":0,"executions":0})"), "err:budgets: missing field `wakes`"},
      {with("budgets", R"([1,0,0])"),
       "err:budgets: invalid length 3, expected struct DelegationBudgets with 4 elements"},
      {with("budgets", R"([1,0,0,0])"),
       std::string("ok:") + with("budgets", R"({"since_ms":1,"requests":0,"executions":0,"wakes":0})")},
      {with("depth", "-1"), "err:depth: invalid value: integer `-1`, expected u32"},
      {with("auth", "5"), "err:auth: invalid type: integer `5`, expected a string"},
      {with("requester", R"({"kind":"bot","agent":{"server":null,"agent":"a0"}})"),
       "err:requester: missing field `thread_id`"},
      {R"("d1")", R"(err:invalid type: string "d1", expected struct Delegation)"},
  });
}

TEST(ReadDelegation, ArrayFormNeedsAllEighteen) {
  // All fields are given by position in write order, with nested structs as arrays too; version is
  // appended per case.
  const std::string values =
      R"("d1","d1",null,0,["person","chat","t0","please review",null],["bot",[null,"a0"],"t0"],)"
      R"([[null,"a1"],[null,"direct",""]],"work","resume","queued","review the patch",null,null,[1000,0,0,0],null,)"
      R"(1000,1000)";
  expect_reads<Delegation>({
      {"[" + values + ",1]", std::string("ok:{") + kRootFields + "}"},
      {"[" + values + "]", "err:invalid length 17, expected struct Delegation with 18 elements"},
      {"[" + values + ",1,2]", "err:trailing characters", "err:invalid length 19, expected 18 elements in sequence"},
  });
}

TEST(DelegationEnums, ReadOnEveryPath) {
  // An enum reads from its bare name or from a one-key map whose key is the name; names are case
  // sensitive.
  expect_reads<DelegationMode>({
      {R"("consult")", R"(ok:"consult")"},
      {R"({"notify":null})", R"(ok:"notify")"},
      {R"("Notify")", "err:unknown variant `Notify`, expected one of `work`, `consult`, `notify`"},
      {R"(1)", "err:expected value", "err:invalid type: integer `1`, expected string or map"},
  });
  expect_reads<DelegationReply>({
      {R"("poll")", R"(ok:"poll")"},
      {R"({"none":{}})", "err:none: invalid type: map, expected unit", R"(ok:"none")"},
      {R"("")", "err:unknown variant ``, expected one of `resume`, `poll`, `none`"},
      {R"(null)", "err:expected value", "err:invalid type: null, expected string or map"},
  });
}

TEST(DelegationStatuses, OpenUpToResume) {
  // Every status up to resume counts as open; completed, failed and cancelled are closed.
  const std::pair<DelegationStatus, bool> cases[] = {
      {DelegationStatus::queued, true},  {DelegationStatus::running, true},    {DelegationStatus::needs_input, true},
      {DelegationStatus::waiting, true}, {DelegationStatus::resume, true},     {DelegationStatus::completed, false},
      {DelegationStatus::failed, false}, {DelegationStatus::cancelled, false},
  };
  // name(status) labels a failure with the status.
  for (auto [status, open] : cases) EXPECT_EQ(is_open(status), open) << name(status);
}

}  // namespace
}  // namespace jov::core
