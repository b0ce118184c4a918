// The resource routes with which clients manage the workspace, in groups:
//
//   team_routes    GET/POST /api/teams, GET/PATCH/DELETE /api/teams/{id},
//                  POST /api/teams/{id}/members,
//                  DELETE /api/teams/{id}/members/{agent_id},
//                  POST /api/teams/{id}/messages, POST /api/teams/{id}/hold,
//                  GET/POST /api/delegations, GET /api/delegations/{id},
//                  POST /api/delegations/{id}/cancel
//   thread_routes  PATCH/DELETE /api/threads/{id}
//   agent_routes   PATCH/DELETE /api/agents/{id},
//                  POST /api/agents/{id}/duplicate
//   folder_routes  POST /api/agents/{id}/folders,
//                  PUT /api/agents/{id}/folders/order,
//                  PATCH/DELETE /api/folders/{id}
//   provider_routes         GET/POST /api/providers, PATCH/DELETE /api/providers/{id},
//                           POST /api/providers/{id}/models/refresh,
//                           POST /api/providers/check
//                           GET /api/threads/{id}/attachments/{attachment_id}
//                           (their own 64 MiB body limit)
//   read_state_routes       POST /api/threads/{id}/read, POST /api/threads/{id}/unread,
//                           PUT /api/threads/{id}/snooze, POST /api/agents/{id}/read
//   thought_storage_routes  GET /api/thoughts/{turn_id}, GET /api/storage
//
// Every route follows conventions.h. The router puts the groups behind the
// authentication layer; each group only builds its routes.
#pragma once

#include "http/router.h"
#include "server/app/app_state.h"

namespace jov::server::resources {

http::Routes team_routes(app::SharedState state);
http::Routes thread_routes(app::SharedState state);
http::Routes agent_routes(app::SharedState state);
http::Routes folder_routes(app::SharedState state);
http::Routes provider_routes(app::SharedState state);
http::Routes read_state_routes(app::SharedState state);
http::Routes thought_storage_routes(app::SharedState state);

}  // namespace jov::server::resources
