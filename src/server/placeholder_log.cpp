// PLACEHOLDER until the file log lands: the start-up log stays in force.
#include "server/server.h"

namespace spacetally::server {

spacetally::Error Server::setupLog() { return {}; }

}  // namespace spacetally::server
