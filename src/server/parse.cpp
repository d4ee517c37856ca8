#include "config/flags.h"
#include "flags/flags.h"
#include "server/flags.h"
#include "server/server.h"

namespace spacetally::server {

void DeclareCommandLine(flags::Application& app) {
  app.HelpFlag().Short('h');
  config::DeclareFlags(app);
  DeclareFlags(app);
}

void Server::parse() {
  // Flag values live in their modules, so the parser is needed only here.
  flags::Application app;
  DeclareCommandLine(app);
  // Help and command-line errors end the process inside the parser.
  flags::ParseOrExit(app, program_, args_);
  config::CheckFlags();
}

}  // namespace spacetally::server
