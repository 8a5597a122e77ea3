// The Web record: preparing the tag store, building the router and serving HTTP.
#include "web/routes.h"

#include <chrono>

#include "asset_box/asset_box.h"
#include "console_log/console_log.h"
#include "db/db.h"
#include "platform/http/core/server.h"
#include "platform/router/router.h"

namespace web {

// How long the stop waits for requests in progress.
constexpr std::chrono::seconds kStopTimeout{10};

std::shared_ptr<Web> New(std::string addr, std::string assetPath, std::shared_ptr<db::Database> db,
                         std::shared_ptr<asset_box::AssetBox> box) {
  auto w = std::make_shared<Web>(
      Web{std::move(addr), std::move(assetPath), std::move(db), "", nullptr, std::move(box)});
  if (auto error = w->db->MakeDB(); !error.ok()) {
    console_log::ConsoleLog::Fatal().Err(error).Msg("could not create database");
  }
  return w;
}

http::Handler Web::routeSetup() const {
  router::Router r;
  r.handlePrefix("/", indexHandler("/index.html"));
  return r;
}

int Web::Serve() const {
  http::Handler handler = routeSetup();
  console_log::ConsoleLog::Info().Str("addr", "http://" + addr).Msg("serving HTTP");
  http::Server server({.stopTimeout = kStopTimeout, .watchSignals = true});
  if (!server.listen(addr).ok()) return 1;  // nothing more is written: the info line is the last
  // Accepting failed for good: its line is out, and the status must not read as a stop.
  if (!server.serve(handler).ok()) return 1;
  return 0;
}

}  // namespace web
