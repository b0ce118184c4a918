// Agents: the AI coding assistants of the workspace and how each one is run.
//
// `AgentRecord` is the whole description of one agent; `AgentConfig` is its
// run configuration in one of four forms: on a configured provider record
// (`Managed`, holding a `ManagedAgent`), a Codex agent with its own settings,
// an Agent Client Protocol agent with its own command line, and the fake
// agent. `AgentKind` names the program family. The record's kind and its
// configuration's variant are independent: nothing here relates them (the
// providers check the pair when they start a session).
//
// JSON: `AgentRecord` is {"id","name","pinned","archived_at_ms","kind",
// "config"}; `AgentConfig` is tagged on "kind", the tag first, each variant
// leaving out or writing null for its unset settings as its table says; an
// `env` map is written in ascending byte order of its keys. Writing fails
// only for a working directory that is not valid UTF-8 (the writer reports
// "path contains invalid UTF-8 characters"). Reading follows the same rules
// on every path, except that only buffered content may give the variant by
// its index.
//
// Plain values: they own their texts, copy deeply and are safe to move
// between threads. `AgentConfig::cwd` of a fake configuration computes the
// process's temporary directory once, safely from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ids.h"
#include "core/model.h"
#include "json/read.h"
#include "json/write.h"

namespace jov::core {

enum class AgentKind { codex, acp, fake };

// "Codex", "Acp", "Fake".
std::string_view debug(AgentKind k);

bool read_json(json::Reader& r, json::Value& v, AgentKind& out);
void write_json(json::Writer& w, AgentKind k);

// An agent that runs on a provider record.
struct ManagedAgent {
  ProviderId provider_id;
  std::string model;  // the chosen model's id
  std::optional<ReasoningEffort> reasoning;
  std::filesystem::path cwd;
  std::optional<std::string> approval_policy;
  std::optional<std::string> sandbox;

  friend bool operator==(const ManagedAgent&, const ManagedAgent&) = default;
};

struct AgentConfig {
  using Managed = ManagedAgent;
  struct Codex {
    std::optional<std::string> model;
    std::filesystem::path cwd;
    std::optional<std::string> approval_policy;
    std::optional<std::string> sandbox;
    std::optional<ReasoningEffort> reasoning;
    std::optional<std::string> command;  // a program to start instead of the default Codex program
    friend bool operator==(const Codex&, const Codex&) = default;
  };
  struct Acp {
    std::string command;
    std::vector<std::string> args;
    std::filesystem::path cwd;
    std::optional<ReasoningEffort> reasoning;
    std::map<std::string, std::string> env;  // added to the program's environment
    friend bool operator==(const Acp&, const Acp&) = default;
  };
  struct Fake {
    std::string profile;  // the behaviour the fake agent plays
    friend bool operator==(const Fake&, const Fake&) = default;
  };

  std::variant<Managed, Codex, Acp, Fake> value;

  // Whether the two are equal in everything but the working directory
  // (configurations of different variants never are).
  bool runtime_eq(const AgentConfig& other) const;

  // The working directory; for a fake configuration, which has none, the
  // process's temporary directory (TMPDIR when set, otherwise /tmp), fixed
  // at the first call.
  const std::filesystem::path& cwd() const;
  // Replaces the working directory; does nothing for a fake configuration.
  void set_cwd(std::filesystem::path cwd);

  // The model asked for: a managed agent's model (also when empty), a Codex
  // configuration's model when set, for ACP the argument after the first
  // "--model" argument that has one; none for a fake configuration.
  std::optional<std::string_view> model() const;

  friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};

bool read_json(json::Reader& r, json::Value& v, AgentConfig& out);
void write_json(json::Writer& w, const AgentConfig& x);

struct AgentRecord {
  AgentId id;
  std::string name;  // the name people see and address the agent by
  bool pinned = false;
  std::optional<std::uint64_t> archived_at_ms;  // unset while not archived
  AgentKind kind = AgentKind::codex;
  AgentConfig config;

  friend bool operator==(const AgentRecord&, const AgentRecord&) = default;
};

bool read_json(json::Reader& r, json::Value& v, AgentRecord& out);
void write_json(json::Writer& w, const AgentRecord& x);
// The record's keys and values without the braces, for a record that stands
// flattened after an event's tag.
void write_json_fields(json::Writer& w, const AgentRecord& x);

}  // namespace jov::core
