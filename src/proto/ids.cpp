/*
 * Mints server ids as "srv_" plus base::uuid_v4: 4 + 36 characters.
 */
#include "proto/ids.h"

#include "base/uuid.h"

namespace jov::proto::ids {

ServerId new_server_id() { return ServerId("srv_" + base::uuid_v4()); }

}  // namespace jov::proto::ids
