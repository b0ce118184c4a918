// The body of GET /api/snapshot with its workspace written by the store.
//
// Plain function over a writer the caller owns; thread-safe as the writer
// and the callback are.
#pragma once

#include <functional>

#include "json/write.h"
#include "proto/wire.h"

namespace jov::proto::wire {

// `x` written as write_json writes a `SnapshotResponse`, with its
// "snapshot" value written by `write_snapshot` (which must write one JSON
// value, the store's rendering of the workspace) instead of from
// `x.snapshot`, which is not read: the same bytes when `x.snapshot` holds
// what `write_snapshot` writes. When `write_snapshot` returns false the
// writing stops there and false is returned; the text is then not a whole
// document.
bool write_json_streamed(json::Writer& w, const SnapshotResponse& x,
                         const std::function<bool(json::Writer&)>& write_snapshot);

}  // namespace jov::proto::wire
