// Looks a zone name up in the system zone database without leaving its directory.
#include "db/zone.h"

#include <string>

#include "platform/fd/regular_file.h"

namespace db {
namespace {

constexpr std::string_view kZoneDirectory = "/usr/share/zoneinfo/";

// Returns true iff every "/"-separated element of name is a plain, non-empty file name.
bool staysInsideZoneDirectory(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  for (std::size_t start = 0;;) {
    const std::size_t slash = name.find('/', start);
    const std::string_view element = name.substr(start, slash - start);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Returns true iff path is a regular file that begins with the zone file magic "TZif".
bool isZoneFile(const std::string& path) {
  const platform::Result<platform::RegularFile> file = platform::openRegularFile(path);
  if (!file.ok()) return false;
  constexpr std::string_view kMagic = "TZif";
  std::string start;
  const platform::MaybeError error = platform::readPieces(file->get(), [&](std::string_view piece) {
    start.append(piece.substr(0, kMagic.size() - start.size()));
    return start.size() < kMagic.size();
  });
  return error.ok() && start == kMagic;
}

}  // namespace

platform::MaybeError checkTimeZone(std::string_view name) {
  if (name == "UTC" || name == "Local") return {};
  if (staysInsideZoneDirectory(name) &&
      isZoneFile(std::string(kZoneDirectory) + std::string(name))) {
    return {};
  }
  return platform::Error("unknown time zone " + std::string(name));
}

}  // namespace db
