// The models an agent program offers and the reasoning effort asked of them.
//
// `ReasoningEffort` is a text the system gives no meaning beyond itself: it
// is compared byte for byte, stored and handed to agent programs unchanged.
// Only `ReasoningEffort::create` trims; JSON keeps the text exactly.
//
// `ModelOption` is one entry of a provider's model list. JSON: {"id",
// "label", "description", "default_reasoning" (left out when unset),
// "supported_reasoning", "hidden"}; only "id" is required when read, and the
// array form may stop after any element but the first.
//
// Plain values: they own their texts and are safe to copy and move between
// threads. Nothing here fails except reading.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/read.h"
#include "json/write.h"

namespace jov::core {

class ReasoningEffort {
 public:
  // "medium".
  ReasoningEffort();

  // `text` without leading and trailing Unicode white space; blank text
  // gives the empty effort, not the default.
  static ReasoningEffort create(std::string_view text);

  const std::string& text() const { return text_; }
  // ReasoningEffort("medium").
  std::string debug() const;

  friend bool operator==(const ReasoningEffort&, const ReasoningEffort&) = default;

  // A bare JSON string, read and written unchanged.
  friend bool read_json(json::Reader& r, json::Value& v, ReasoningEffort& out) {
    return json::read_json(r, v, out.text_);
  }
  friend void write_json(json::Writer& w, const ReasoningEffort& e) { w.string(e.text_); }

 private:
  explicit ReasoningEffort(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct ModelOption {
  std::string id;  // never trimmed
  std::string label;
  std::string description;  // empty when there is none
  std::optional<ReasoningEffort> default_reasoning;
  std::vector<ReasoningEffort> supported_reasoning;  // in the source's order
  bool hidden = false;

  // `id` unchanged; `label` unchanged unless it is blank, in which case it is
  // a copy of the id. Every other field keeps its default.
  static ModelOption create(std::string id, std::string label);

  // Whether supported_reasoning holds `effort` with the same bytes; false
  // for every effort when the list is empty (callers that treat an empty
  // list as accepting everything check for that first).
  bool supports(const ReasoningEffort& effort) const;

  friend bool operator==(const ModelOption&, const ModelOption&) = default;
};

bool read_json(json::Reader& r, json::Value& v, ModelOption& out);
void write_json(json::Writer& w, const ModelOption& x);

}  // namespace jov::core
