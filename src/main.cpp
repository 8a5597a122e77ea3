// sunny: the process entry. Loads the environment file, defines and parses the command-line
// options, then builds the console log, the asset box, the tag store and the web server in
// that order and hands the main thread to the server; once it has served, closes the tag
// store. Owns the exit statuses: 0 after a stop signal, 1 after a fatal line, when the address
// cannot be listened on or when accepting failed for good, 2 for a bad command line.
#include <malloc.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "asset_box/asset_box.h"
#include "console_log/console_log.h"
#include "db/db.h"
#include "platform/dotenv/dotenv.h"
#include "platform/flags/flags.h"
#include "platform/process/process.h"
#include "platform/text/ascii.h"
#include "web/routes.h"

namespace {

using console_log::ConsoleLog;

// The values of the command-line options.
struct Options {
  std::string dbPath;
  std::string httpAddr;
  std::string salt;
  std::int64_t minHashLen = 0;
  bool develop = false;
};

void defineOptions(platform::flags::OptionSet& set, Options& options) {
  set.addString("db", &options.dbPath, "sunny.db", "path to db");
  set.addString("httpAddr", &options.httpAddr, "0.0.0.0:8080", "http address");
  set.addString("salt", &options.salt, "quilt", "salt for IDs");
  set.addInt64("minHashLen", &options.minHashLen, 4, "minimum ID hash size");
  set.addBool("develop", &options.develop, false, "turn on develop mode");
}

// The asset box falls back to directories below "src" of the workspace root. When
// SUNNY_WORKSPACE is empty it is taken from the enclosing git checkout, if there is one.
void fillWorkspaceRoot() {
  const char* current = std::getenv("SUNNY_WORKSPACE");
  if (current && *current) return;
  auto top = platform::process::output({"git", "rev-parse", "--show-toplevel"});
  if (!top.ok()) return;
  const std::string trimmed(platform::text::trim(*top, " \t\r\n"));
  setenv("SUNNY_WORKSPACE", trimmed.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  // A reader of standard output or standard error that has gone must not end the server:
  // a write to it fails with EPIPE and loses its line instead. Sockets need no such help.
  std::signal(SIGPIPE, SIG_IGN);
  // An event loop frees what a turn read (file contents, buffers) at its end and takes as much
  // again in the next. Without a fixed threshold, glibc hands the free top of each thread's
  // heap back to the kernel every turn: a madvise that interrupts every core the process runs
  // on, then a page fault a page when the memory is taken again. Up to 4 MiB free a heap
  // stays instead; a loop whose load has fallen gives its memory back itself.
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
  platform::dotenv::load(".env");
  fillWorkspaceRoot();
  Options options;
  platform::flags::OptionSet optionSet;
  defineOptions(optionSet, options);

  platform::flags::parseOrExit(optionSet, argc, argv);
  ConsoleLog::Configure();

  auto box = asset_box::NewAssetBox("dist", "frontend/dist");
  ConsoleLog::Debug().Strs("dirlist", box->ListFiles()).Msg("created asset box");

  auto database = db::New(options.dbPath);
  if (!database.ok()) {
    ConsoleLog::Fatal().Err(database.maybeError()).Msg("could not connect to database");
  }
  auto server = web::New(options.httpAddr, "pub", *database, box);
  const int status = server->Serve();
  // Closing the connections finishes the database file as SQLite finishes a closed one: a
  // write-ahead log is checkpointed into the main file and removed. Nothing else reads the
  // tag store after start-up, so no request can be using it.
  (void)(*database)->close();
  // Event loops still busy in a handler at the stop's time-out are left running and may
  // still use the box and the logger: end without running destructors under them. Nothing
  // is buffered.
  std::_Exit(status);
}
