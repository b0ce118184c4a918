// Reading and writing a snapshot-sized document: 10,000 message records
// (about 2.7 MB), compared with Boost.JSON's own parse into its DOM.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "core/ids.h"
#include "json/shape.h"

namespace {

using namespace jov;

struct Author {
  std::string type;
  core::AgentId agent_id;
  std::string label;
};
constexpr json::Field<Author> kAuthorFields[] = {
    json::required<&Author::type>("type"),
    json::required<&Author::agent_id>("agent_id"),
    json::required<&Author::label>("label"),
};
// The shape pairs the type name with its field table; both read_json and write_json go through it,
// so a field added to kAuthorFields is read and written alike.
constexpr json::Shape<Author> kAuthor{"struct Author", kAuthorFields};
bool read_json(json::Reader& r, json::Value& v, Author& a) { return json::read_record(r, v, a, kAuthor); }
void write_json(json::Writer& w, const Author& a) { json::write_record(w, a, kAuthor); }

struct Message {
  core::MessageId id;
  core::ThreadId thread_id;
  std::optional<core::TurnId> turn_id;
  Author author;
  std::string body;
  std::uint64_t created_at_ms = 0;
  std::optional<core::MessageId> reply_to_id;
  std::vector<core::AttachmentId> attachments;
};
// Only turn_id and reply_to_id are declared optional and attachments defaulted; every other field
// is marked required.
constexpr json::Field<Message> kMessageFields[] = {
    json::required<&Message::id>("id"),
    json::required<&Message::thread_id>("thread_id"),
    json::optional<&Message::turn_id>("turn_id"),
    json::required<&Message::author>("author"),
    json::required<&Message::body>("body"),
    json::required<&Message::created_at_ms>("created_at_ms"),
    json::optional<&Message::reply_to_id>("reply_to_id"),
    json::defaulted<&Message::attachments>("attachments"),
};
constexpr json::Shape<Message> kMessage{"struct Message", kMessageFields};
bool read_json(json::Reader& r, json::Value& v, Message& m) { return json::read_record(r, v, m, kMessage); }
void write_json(json::Writer& w, const Message& m) { json::write_record(w, m, kMessage); }

struct Snapshot {
  std::vector<Message> messages;
};
constexpr json::Field<Snapshot> kSnapshotFields[] = {json::required<&Snapshot::messages>("messages")};
constexpr json::Shape<Snapshot> kSnapshot{"struct Snapshot", kSnapshotFields};
bool read_json(json::Reader& r, json::Value& v, Snapshot& s) { return json::read_record(r, v, s, kSnapshot); }
void write_json(json::Writer& w, const Snapshot& s) { json::write_record(w, s, kSnapshot); }

// Built once, on the first call, so no timed loop pays for building the 10,000 records.
const Snapshot& sample() {
  static const Snapshot s = [] {
    Snapshot snap;
    // Constructed once outside the loop, so every message carries the same thread and agent ids.
    core::ThreadId thread;
    core::AgentId agent;
    for (int i = 0; i < 10000; ++i) {
      Message m;
      m.thread_id = thread;
      // Only odd indices get a turn id, so the text mixes messages with and without that optional
      // field.
      if (i % 2) m.turn_id = core::TurnId();
      m.author = Author{"agent", agent, "Builder"};
      // The quote and the newline make the writer escape, and the reader unescape, inside each
      // body.
      m.body = "Echo: please look at src/main.cpp and tell me \"why\" it fails\non line " + std::to_string(i);
      m.created_at_ms = 1765000000000ull + static_cast<std::uint64_t>(i);
      snap.messages.push_back(std::move(m));
    }
    return snap;
  }();
  return s;
}

// Written once from sample() and shared by every reading benchmark; the typed read therefore
// parses exactly what the typed write produces.
const std::string& sample_text() {
  static const std::string text = json::to_text(sample());
  return text;
}

void BM_BoostJsonParse(benchmark::State& state) {
  const std::string& text = sample_text();
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  // Throughput is iterations times the text's size: 100 iterations of a 2.7 MB text report 270 MB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BoostJsonParse)->Unit(benchmark::kMillisecond);

void BM_ReadTypedRecords(benchmark::State& state) {
  const std::string& text = sample_text();
  for (auto _ : state) {
    auto snap = json::from_text<Snapshot>(text);
    // A failed read or a wrong record count marks the run as an error instead of timing a partial
    // parse.
    if (!snap || snap->messages.size() != 10000) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(snap);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadTypedRecords)->Unit(benchmark::kMillisecond);

void BM_WriteTypedRecords(benchmark::State& state) {
  const Snapshot& snap = sample();
  // Kept from the last iteration; the throughput below multiplies that one size by the iteration
  // count.
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = json::to_text(snap);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteTypedRecords)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {
// Times the project's own parse into a DOM alone, beside the typed read and the Boost.JSON parse
// of the same text.
void BM_ParseDomOnly(benchmark::State& state) {
  const std::string& text = sample_text();
  for (auto _ : state) {
    auto v = jov::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseDomOnly)->Unit(benchmark::kMillisecond);
// Times only the default construction of a MessageId.
void BM_Uuid(benchmark::State& state) {
  for (auto _ : state) {
    jov::core::MessageId id;
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_Uuid);
}  // namespace
