// The ACP client's names around the shared JSON-RPC peer (jsonrpc::Peer,
// providers/jsonrpc/peer.h, used under its own name), which it uses with
// kAcpPolicy (acp/line_policy.h).
//
//   auto conn = std::make_shared<jsonrpc::Peer>(kAcpPolicy, channel.input);
//   conn->on_notification("session/update", handler);
//   conn->on_request("session/request_permission", handler);
//   auto [inbox, items] = jsonrpc::queue_inbox(ex, kAcpPolicy.inbound_capacity);
//   conn->start(tasks, std::move(channel.output), inbox);
//   auto end = co_await conn->serve(std::move(items));
//
// Agent requests without a handler are answered -32601 "Method not found";
// notifications without one are dropped, and so are answers nobody waits
// for any more; lines of no use (not JSON, no frame, an answer to no request
// made) are logged.
#pragma once

#include "providers/acp/line_policy.h"
#include "providers/jsonrpc/error.h"
#include "providers/jsonrpc/peer.h"

namespace jov::providers::acp {

using RpcError = jsonrpc::Error;
using Responder = jsonrpc::Responder;
// How a connection ended: cleanly (the end of the agent's output, or closed
// by us) or with an error and its text (`reason`).
using ConnectionEnd = jsonrpc::incoming::Closed;

}  // namespace jov::providers::acp
