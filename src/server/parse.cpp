#include "config/flags.h"
#include "flags/flags.h"
#include "server/server.h"

namespace spacetally::server {

void Server::parse() {
  // Help and command-line errors end the process inside the parser.
  flags::ParseOrExit(program_, args_);
  config::CheckFlags();
}

}  // namespace spacetally::server
