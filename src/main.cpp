// Program entry: runs the service and turns its result into the exit status.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "analyze/memory.h"
#include "base/error.h"
#include "base/os.h"
#include "logger/logger.h"
#include "prom/registry.h"
#include "server/server.h"

#ifndef SPACETALLY_VERSION
#define SPACETALLY_VERSION "1.0.0"
#endif

namespace spacetally {
namespace {

// The whole life of the service; returns only when it has stopped.
Error Run(const std::string& name, std::string version, int argc, char** argv) {
  logger::InitDefaultLog();
  // Silent when it works, so a default start prints what it always did.
  if (Error err = RaiseOpenFileLimit()) logger::Warnf("{}", err.message());
  if (version.empty()) version = "1.0.0";

  // The server lives until the process ends: scans may still be running on
  // other threads when Run returns, and they may touch it.
  auto* s = new server::Server(name, version, prom::NewRegistry());
  logger::Infof("{} version: {}\n", name, version);

  std::vector<std::string> args(argv + 1, argv + argc);
  if (Error err = s->SetUp(argc > 0 ? argv[0] : name, std::move(args))) {
    logger::Errorf("SetUp error: {}", err.message());
    return err;
  }

  // The run task, joined once Stop has closed the server: ListenAndServe
  // returns as soon as the listener is closed (it does not wait for open
  // connections), so the join is prompt, and final_error is read after it.
  Result<Thread> run = RealOs().StartThread("run thread", [s] {
    if (Error err = s->Run()) {
      logger::Errorf("Run error: {}", err.message());
      s->final_error = err;
    }
    s->Exit();
  });
  if (!run.ok()) {
    logger::Errorf("Run error: {}", run.error().message());
    return run.error();
  }

  s->exit_signal.Wait();
  s->Stop();
  run->Join();
  logger::Infof("Exit exporter server completed");
  return s->final_error;
}

}  // namespace
}  // namespace spacetally

int main(int argc, char** argv) {
  spacetally::analyze::UseOneHeap();  // before any thread starts
  spacetally::Error err = spacetally::Run("spacetally", SPACETALLY_VERSION, argc, argv);
  int status = 0;
  if (err) {
    std::string line = err.message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    status = 1;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Tasks still running (a scan in progress, the signal watcher) end with
  // the process; skipping static destructors keeps them from racing it.
  _exit(status);
}
