// The web server record: Web, made once by web::New, and its serving.
//
// Web holds the listen address and references to the tag store and the asset box; it is
// read by every event loop's thread and never changed after New returns.
#pragma once

#include <memory>
#include <string>

#include "platform/http/api/handler.h"

namespace asset_box {
class AssetBox;
}
namespace db {
class Database;
}

namespace web {

// Turns numeric IDs into short hashed strings. Nothing in the server sets or uses one yet.
class IdEncoder;

struct Web {
  std::string addr;                          // listen address, host:port
  std::string assetPath;                     // asset path; start-up passes "pub"
  std::shared_ptr<db::Database> db;          // the tag store
  std::string salt;                          // salt for ID hashes; stays empty
  std::shared_ptr<IdEncoder> h;              // ID encoder; stays null
  std::shared_ptr<asset_box::AssetBox> box;  // the front-end files

  // Returns the router: every path beginning with "/" goes to indexHandler("/index.html").
  http::Handler routeSetup() const;
  // Returns the front-end file handler. entryPoint is accepted and not used.
  http::Handler indexHandler(const std::string& entryPoint) const;
  // Logs "serving HTTP", listens on addr and serves until a stop signal has been handled.
  // Returns the process's exit status: 0 after that stop, 1 when the address cannot be
  // listened on, or after the stop when accepting failed for good.
  int Serve() const;
};

// Makes the record and prepares the tag store (MakeDB). On failure writes the fatal line
// "could not create database", which ends the process with status 1.
std::shared_ptr<Web> New(std::string addr, std::string assetPath, std::shared_ptr<db::Database> db,
                         std::shared_ptr<asset_box::AssetBox> box);

}  // namespace web
