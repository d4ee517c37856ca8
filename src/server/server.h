// The service object and its metrics pipeline.
//
// One Server per process, created by the entry routine and alive until the
// process ends. Every field but exit_signal and final_error is written
// during set-up on the main task, before the run task starts, and only read
// afterwards; no lock guards them.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/event.h"
#include "config/config.h"
#include "config/config_file.h"
#include "http/http.h"
#include "prom/registry.h"

namespace spacetally::server {

// The per-request record of one metrics request; never shared between
// requests or threads.
struct Request {
  const http::Request& incoming;   // the incoming request
  http::ResponseWriter& response;  // its response
  spacetally::Error error;         // set by a middleware to end the chain
  const std::vector<std::function<void(server::Request&)>>& handlers;  // the chain in force

  // The error reply: "Content-Type: text/html", the status, and the text of
  // error as the whole body. error must be set first; Fail changes nothing else.
  void Fail(int code);
};

// A middleware of the metrics route; ends the chain by setting error.
using HandlerFunc = std::function<void(Request&)>;

// One route of the HTTP server. setupHttpServer's table of routes is the one
// place a path is written: it feeds the multiplexer, the paths the metrics
// path may not take, and the landing page's links.
struct Route {
  std::string path;
  http::Handler handler;
  std::string link;           // the landing page's link text; empty: not shown
  bool rate_limited = false;  // served behind the middleware chain (handlers)
};

class Server final {
 public:
  Server(std::string service_name, std::string service_version,
         std::unique_ptr<prom::Registry> registry);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The composition root: parses the command line, loads the configuration,
  // prepares the log, then builds and wires the collectors with their scan
  // settings, the routes and the HTTP server, in that order.
  // `args` is argv without argv[0]; `program` is argv[0].
  spacetally::Error SetUp(std::string program, std::vector<std::string> args);
  // Starts the signal watcher and serves HTTP until Stop or a failure.
  spacetally::Error Run();
  // Closes exit_signal the first time; later calls do nothing (the event
  // closes once). Any thread.
  void Exit();
  // Graceful shutdown with a deadline of one second.
  void Stop();
  // Appends middleware to the metrics route's chain (set-up only).
  void Use(std::initializer_list<HandlerFunc> funcs);
  // The metrics route: the chain, then a fresh metrics handler on a handler
  // thread.
  void ServeHTTP(http::ResponseWriter& w, const http::Request& r);
  // A route behind the chain: the chain, then `handler` unless a middleware
  // ended it.
  void ServeChained(http::ResponseWriter& w, const http::Request& r, const http::Handler& handler);
  // The health endpoint.
  void healthzHandler(http::ResponseWriter& w, const http::Request& r);

  std::string name;
  std::string version;
  config::Config common_config;
  std::unique_ptr<prom::Registry> prom_reg;
  std::vector<HandlerFunc> handlers;
  OneShotEvent exit_signal;
  spacetally::Error final_error;  // written by the run task before Exit, read after exit_signal
  config::Settings exporter_config;
  std::unique_ptr<http::Server> server;
  // Readies a metrics scrape for the collectors (set by setupHttpServer).
  prom::ScrapePreparer prepare_scrape;
  // The encoded answers scrapes share while they are being sent.
  prom::SharedAnswers shared_answers;

 private:
  // A fresh metrics handler over prom_reg, run on a handler thread.
  void ServeMetrics(http::ResponseWriter& w, const http::Request& r);

  // Steps of SetUp, each in a file of its own.
  void parse();                         // parse.cpp: ends the process on a bad command line
  spacetally::Error loadConfig();       // load_config.cpp: fails only when a file naming a
                                        // web configuration cannot be decoded
  spacetally::Error setupLog();         // setup_log.cpp
  spacetally::Error setupHttpServer();  // http_setup.cpp: checks the options, builds the
                                        // collectors, the routes and the HTTP server
  spacetally::Error UnpackSettings();   // load_config.cpp: Unpack into exporter_config

  std::string program_;
  std::vector<std::string> args_;
  config::ConfigFile config_file_;  // read once by loadConfig
};

}  // namespace spacetally::server
