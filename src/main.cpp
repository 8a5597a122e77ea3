// sunny: the process entry. Defines the command-line options, parses them, and runs the
// start-up sequence; owns the exit statuses (2 for a bad command line).
#include <cstdint>
#include <string>

#include "console_log/console_log.h"
#include "platform/flags/flags.h"

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  Options options;
  platform::flags::OptionSet optionSet;
  defineOptions(optionSet, options);
  platform::flags::parseOrExit(optionSet, argc, argv);
  console_log::ConsoleLog::Configure();
  return 0;
}
