// Looks a zone name up in the system zone database without leaving its directory.
#include "db/zone.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  struct stat st {};
  char magic[4] = {};
  ssize_t got = 0;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    do {
      got = read(fd, magic, sizeof magic);
    } while (got < 0 && errno == EINTR);
  }
  close(fd);
  return got == static_cast<ssize_t>(sizeof magic) && std::string_view(magic, 4) == "TZif";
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
