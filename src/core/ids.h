// Identifiers of the workspace.
//
// Eleven distinct value types, each owning one text: an agent id cannot be
// passed where a thread id is wanted; the only way between them is the text.
// A default-constructed identifier is a fresh random UUID v4 in the
// 36-character lowercase hyphenated form. One built from text keeps the text
// exactly as given (no trimming, folding or check): rules that restrict an
// identifier for one purpose belong to that purpose. Identifiers compare,
// order and hash by their bytes. JSON form: a bare string; only a string is
// accepted when read.
//
// Plain values: safe to copy and move between threads.
#pragma once

#include <compare>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "base/uuid.h"
#include "json/read.h"
#include "json/write.h"

namespace jov::core {

template <class Tag>
class Id {
 public:
  // A fresh random identifier.
  Id() : text_(base::uuid_v4()) {}
  explicit Id(std::string text) : text_(std::move(text)) {}
  explicit Id(std::string_view text) : text_(text) {}
  explicit Id(const char* text) : text_(text) {}

  static Id generate() { return Id(); }

  const std::string& str() const { return text_; }
  // The type's name and the quoted text: ThreadId("t1").
  std::string debug() const { return std::string(Tag::name) + "(" + base::quoted(text_) + ")"; }

  friend bool operator==(const Id&, const Id&) = default;
  friend std::strong_ordering operator<=>(const Id& a, const Id& b) { return a.text_.compare(b.text_) <=> 0; }

  friend bool read_json(json::Reader& r, json::Value& v, Id& out) { return json::read_json(r, v, out.text_); }
  friend void write_json(json::Writer& w, const Id& id) { w.string(id.text_); }

 private:
  std::string text_;
};

// Whether `list` holds an identifier with the same bytes as `id`.
template <class Tag>
bool contains(const std::vector<Id<Tag>>& list, const Id<Tag>& id) {
  for (const Id<Tag>& x : list) {
    if (x == id) return true;
  }
  return false;
}

#define JOV_DECLARE_ID(Name)                        \
  struct Name##Tag {                                \
    static constexpr std::string_view name = #Name; \
  };                                                \
  using Name = Id<Name##Tag>;

JOV_DECLARE_ID(ThreadId)
JOV_DECLARE_ID(AgentId)
JOV_DECLARE_ID(TurnId)
JOV_DECLARE_ID(MessageId)
JOV_DECLARE_ID(FolderId)
JOV_DECLARE_ID(AttachmentId)
JOV_DECLARE_ID(DelegationId)
JOV_DECLARE_ID(PermissionId)
JOV_DECLARE_ID(ProviderId)
JOV_DECLARE_ID(ServerId)
JOV_DECLARE_ID(UserId)

#undef JOV_DECLARE_ID

}  // namespace jov::core

template <class Tag>
struct std::hash<jov::core::Id<Tag>> {
  std::size_t operator()(const jov::core::Id<Tag>& id) const noexcept { return std::hash<std::string>()(id.str()); }
};

// Display form: the bare text.
template <class Tag>
struct fmt::formatter<jov::core::Id<Tag>> : fmt::formatter<std::string_view> {
  auto format(const jov::core::Id<Tag>& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.str(), ctx);
  }
};
