/*
 * Implements ReasoningEffort and ModelOption. An effort defaults to "medium", and only create
 * trims it. ModelOption::create fills a blank label from the id. supports is a linear byte-equal
 * search. When reading, the field table lets every key but id be absent.
 */
#include "core/model.h"

#include <algorithm>

#include "base/text.h"
#include "json/shape.h"

namespace jov::core {

ReasoningEffort::ReasoningEffort() : text_("medium") {}

ReasoningEffort ReasoningEffort::create(std::string_view text) { return ReasoningEffort(base::trim_unicode(text)); }

std::string ReasoningEffort::debug() const { return "ReasoningEffort(" + base::quoted(text_) + ")"; }

ModelOption ModelOption::create(std::string id, std::string label) {
  ModelOption m;
  // The blank test uses the trimmed label, but the stored label is the untrimmed one: "  x " is
  // kept as given, while "   " is replaced by the id.
  if (base::trim_unicode(label).empty()) label = id;
  m.id = std::move(id);
  m.label = std::move(label);
  return m;
}

bool ModelOption::supports(const ReasoningEffort& effort) const {
  return std::find(supported_reasoning.begin(), supported_reasoning.end(), effort) != supported_reasoning.end();
}

namespace {

constexpr json::Field<ModelOption> kModelOptionFields[] = {
    json::required<&ModelOption::id>("id"),
    json::defaulted<&ModelOption::label>("label"),
    json::defaulted<&ModelOption::description>("description"),
    json::optional<&ModelOption::default_reasoning>("default_reasoning", json::Emit::omit_when_unset).leavable(),
    json::defaulted<&ModelOption::supported_reasoning>("supported_reasoning"),
    json::defaulted<&ModelOption::hidden>("hidden"),
};
constexpr json::Shape<ModelOption> kModelOption{"struct ModelOption", kModelOptionFields};

}  // namespace

bool read_json(json::Reader& r, json::Value& v, ModelOption& out) { return json::read_record(r, v, out, kModelOption); }
void write_json(json::Writer& w, const ModelOption& x) { json::write_record(w, x, kModelOption); }

}  // namespace jov::core
