// Parsing of ".env" content into variables, and loading them into the environment.
#include "platform/dotenv/dotenv.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/fd/regular_file.h"
#include "platform/text/ascii.h"

extern char** environ;

namespace platform::dotenv {
namespace {

constexpr std::string_view kCantSeparate = "Can't separate key from value";
constexpr std::string_view kValueTooLong = "value too long";

// Values already given in this file, for $NAME expansion.
using Earlier = std::map<std::string, std::string, std::less<>>;

bool isBlank(std::string_view line) {
  return line.find_first_not_of(" \t\n") == std::string_view::npos;
}

bool isNameByte(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// The position of the quote that closes the one at `open`, or npos. Inside double quotes a
// backslash escapes the byte after it.
std::size_t closingQuote(std::string_view s, std::size_t open) {
  const char quote = s[open];
  for (std::size_t i = open + 1; i < s.size(); ++i) {
    if (quote == '"' && s[i] == '\\') {
      ++i;
    } else if (s[i] == quote) {
      return i;
    }
  }
  return std::string_view::npos;
}

// The line without its comment: cut at the first "#" that stands outside a closed pair of
// quotes. A quote without a partner is an ordinary byte.
std::string_view withoutComment(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '#') return line.substr(0, i);
    if (line[i] == '\'' || line[i] == '"') {
      const std::size_t close = closingQuote(line, i);
      if (close != std::string_view::npos) i = close;
    }
  }
  return line;
}

// Expands the $NAME or ${NAME} reference starting at value[i] == '$' onto out and returns
// the position after it; a "$" that starts no reference is copied as it stands.
std::size_t expandReference(std::string_view value, std::size_t i, const Earlier& earlier,
                            std::string& out) {
  const bool braced = i + 1 < value.size() && value[i + 1] == '{';
  const std::size_t nameStart = i + (braced ? 2 : 1);
  std::size_t nameEnd = nameStart;
  while (nameEnd < value.size() && isNameByte(value[nameEnd])) ++nameEnd;
  const bool closed = !braced || (nameEnd < value.size() && value[nameEnd] == '}');
  if (nameEnd == nameStart || !closed) {
    out.push_back('$');
    return i + 1;
  }
  const auto found = earlier.find(value.substr(nameStart, nameEnd - nameStart));
  if (found != earlier.end()) out.append(found->second);
  return nameEnd + (braced ? 1 : 0);
}

// Where a value that is expanded stood: bare, or inside double quotes.
enum class Quoting { unquoted, doubleQuoted };

// An unquoted value, or the inside of a double-quoted one: references expanded, "\$" a
// literal "$"; inside double quotes \n and \r become LF and CR and other backslashes drop.
// Fails once the expansion grows past kMaxVariableLength, so that values built from earlier
// ones cannot double their way through memory.
Result<std::string> expand(std::string_view value, Quoting quoting, const Earlier& earlier) {
  const bool doubleQuoted = quoting == Quoting::doubleQuoted;
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    const char c = value[i];
    if (c == '$') {
      i = expandReference(value, i, earlier, out);
    } else if (c == '\\' && i + 1 < value.size() && (doubleQuoted || value[i + 1] == '$')) {
      const char next = value[i + 1];
      out.push_back(doubleQuoted && next == 'n' ? '\n' : doubleQuoted && next == 'r' ? '\r' : next);
      i += 2;
    } else if (c == '\\' && doubleQuoted) {
      ++i;  // a backslash at the very end of a double-quoted value
    } else {
      out.push_back(c);
      ++i;
    }
    if (out.size() > kMaxVariableLength) return Error(std::string(kValueTooLong));
  }
  return out;
}

Result<std::string> valueOf(std::string_view raw, const Earlier& earlier) {
  const std::string_view value = platform::text::trim(raw);
  const bool quoted = value.size() >= 2 && (value.front() == '\'' || value.front() == '"') &&
                      closingQuote(value, 0) == value.size() - 1;
  if (!quoted) return expand(value, Quoting::unquoted, earlier);
  const std::string_view inside = value.substr(1, value.size() - 2);
  if (value.front() == '\'') return std::string(inside);
  return expand(inside, Quoting::doubleQuoted, earlier);
}

std::string_view keyOf(std::string_view raw) {
  const std::string_view key = platform::text::trim(raw);
  const bool exported = key.starts_with("export ") || key.starts_with("export\t");
  return exported ? platform::text::trim(key.substr(6)) : key;
}

// Adds the variable of one line without its comment, or returns why it is malformed.
MaybeError parseLine(std::string_view content, Variables& variables, Earlier& earlier) {
  const std::size_t separator = content.find_first_of("=:");
  if (separator == std::string_view::npos) return Error(std::string(kCantSeparate));
  const std::string_view key = keyOf(content.substr(0, separator));
  if (key.empty()) return Error(std::string(kCantSeparate));
  Result<std::string> value = valueOf(content.substr(separator + 1), earlier);
  if (!value.ok()) return value.error();
  if (childSpace(key, *value) - sizeof(char*) > kMaxVariableLength) {
    return Error(std::string(kValueTooLong));
  }
  earlier.insert_or_assign(std::string(key), *value);
  variables.emplace_back(std::string(key), std::move(*value));
  return std::nullopt;
}

// Adds the length of the chunk's lines to lineLength, the length of the line read so far,
// and returns true as soon as one line is longer than the format allows even with a CR
// before its LF.
bool holdsOverlongLine(std::string_view chunk, std::size_t& lineLength) {
  for (std::size_t start = 0;;) {
    const std::size_t lineFeed = chunk.find('\n', start);
    lineLength += (lineFeed == std::string_view::npos ? chunk.size() : lineFeed) - start;
    if (lineLength > kMaxLineLength + 1) return true;
    if (lineFeed == std::string_view::npos) return false;
    lineLength = 0;
    start = lineFeed + 1;
  }
}

// Reads the whole file into content; returns false when it is not a regular file, cannot be
// read, or holds a line too long for the format, where the reading stops. The open does not
// block, so a FIFO in its place is refused at once instead of waiting for a writer.
bool readEnvFile(const std::string& path, std::string& content) {
  const Result<RegularFile> file = openRegularFile(path);
  if (!file.ok()) return false;
  std::size_t lineLength = 0;
  bool overlong = false;
  const MaybeError error = readPieces(file->get(), [&](std::string_view piece) {
    overlong = holdsOverlongLine(piece, lineLength);
    content.append(piece);
    return !overlong;
  });
  return error.ok() && !overlong;
}

// What Linux gives a child process for its arguments and environment together: a quarter
// of the stack limit, at most three quarters of 8 MiB and at least 128 KiB.
std::size_t childRoom() {
  constexpr std::size_t kLeast = 128 * 1024;
  constexpr std::size_t kMost = 6 * 1024 * 1024;
  rlimit stack{};
  if (::getrlimit(RLIMIT_STACK, &stack) != 0) return kDefaultRoom;
  if (stack.rlim_cur == RLIM_INFINITY) return kMost;
  return std::clamp(static_cast<std::size_t>(stack.rlim_cur / 4), kLeast, kMost);
}

// What the environment already present takes of a child's room.
std::size_t presentEnvironmentSpace() {
  std::size_t space = 0;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    space += std::strlen(*variable) + 1 + sizeof(char*);
  }
  return space;
}

// Left for a helper child's own file name (up to PATH_MAX) and its few arguments.
constexpr std::size_t kChildArgumentsReserve = 8 * 1024;

}  // namespace

std::size_t childSpace(std::string_view key, std::string_view value) {
  return key.size() + 1 + value.size() + 1 + sizeof(char*);
}

Result<Variables> parse(std::string_view content, std::size_t room) {
  Variables variables;
  Earlier earlier;
  std::size_t total = 0;  // the childSpace of the variables so far
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxLineLength) return Error("line too long");
    const std::string_view content = withoutComment(line);
    if (isBlank(content)) continue;  // blank, or nothing but a comment
    if (MaybeError error = parseLine(content, variables, earlier); !error.ok()) return *error;
    total += childSpace(variables.back().first, variables.back().second);
    if (total > room) return Error("variables too long");
  }
  return variables;
}

void load(const std::string& path) {
  std::string content;
  if (!readEnvFile(path, content)) return;
  const std::size_t taken = presentEnvironmentSpace() + kChildArgumentsReserve;
  const std::size_t room = childRoom();
  const Result<Variables> variables = parse(content, room > taken ? room - taken : 0);
  if (!variables.ok()) return;
  for (const auto& [key, value] : *variables) ::setenv(key.c_str(), value.c_str(), 1);
}

}  // namespace platform::dotenv
