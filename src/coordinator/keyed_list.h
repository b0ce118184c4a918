// An ordered list of records with a lookup by id.
//
// The coordinator's live tables keep their records in the order clients see
// them (the snapshot and the events list them in that order), and look them
// up by id far more often than they change. `KeyedList` keeps both: the
// records in a vector, and an index from id to position beside it.
//
// Lookups, appends and in-place replacements are O(1); a removal renumbers
// the records after it (O(n)), which suits tables whose records are removed
// rarely (an agent, a thread, a folder deleted). A record reached through
// `find` or a mutable iteration may be changed in place, but never its id.
//
// Not thread-safe: it belongs to the coordinator's task, like the rest of
// the live state. Pointers and references into it are invalidated by any
// change of the list (an append, a removal, an assignment).
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace jov::coordinator {

template <class Record, class Id = decltype(Record::id)>
class KeyedList {
 public:
  KeyedList() = default;

  // Replaces the whole list; of records sharing an id, the last one counts.
  KeyedList& operator=(std::vector<Record> records) {
    items_.clear();
    index_.clear();
    items_.reserve(records.size());
    index_.reserve(records.size());
    for (Record& r : records) upsert(std::move(r));
    return *this;
  }

  // The record with this id; null when there is none.
  const Record* find(const Id& id) const {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : &items_[it->second];
  }
  Record* find(const Id& id) {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : &items_[it->second];
  }
  bool contains(const Id& id) const { return index_.contains(id); }

  // Replaces the record with the same id in place, or appends it.
  void upsert(Record record) {
    if (auto it = index_.find(record.id); it != index_.end()) {
      items_[it->second] = std::move(record);
      return;
    }
    index_.emplace(record.id, items_.size());
    items_.push_back(std::move(record));
  }

  // Removes every record `pred` holds for, keeping the others' order;
  // returns how many went.
  template <class Pred>
  std::size_t erase_if(Pred pred) {
    const std::size_t removed = std::erase_if(items_, pred);
    if (removed != 0) reindex();
    return removed;
  }

  // The records in list order. A const view converts to the spans and
  // vectors the rule functions take.
  const std::vector<Record>& records() const { return items_; }
  operator const std::vector<Record>&() const { return items_; }  // NOLINT(google-explicit-constructor)
  operator std::span<const Record>() const { return items_; }     // NOLINT(google-explicit-constructor)

  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 private:
  void reindex() {
    index_.clear();
    for (std::size_t i = 0; i < items_.size(); ++i) index_.emplace(items_[i].id, i);
  }

  std::vector<Record> items_;
  std::unordered_map<Id, std::size_t> index_;
};

}  // namespace jov::coordinator
