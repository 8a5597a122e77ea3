// The ".env" loader: reads KEY=value lines from a file and sets them in the process
// environment, all of them or none.
//
// Format, line by line: blank lines and lines starting with "#" are ignored; elsewhere "#"
// outside quotes starts a comment; key and value are split at the first "=", or at the first
// ":" when it comes first; a leading "export" word is dropped; key and value are trimmed of
// spaces and tabs; '...' is literal; "..." turns \n and \r into LF and CR and drops other
// backslashes; unquoted and double-quoted values replace $NAME and ${NAME} (NAME of A-Z,
// 0-9 and "_") by the value of that key earlier in the file (empty when none), and \$ is a
// literal "$". Lines end at LF; a CR right before the LF belongs to the line ending.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"

namespace platform::dotenv {

// Lines longer than this many bytes (without their line ending) make the file malformed.
inline constexpr std::size_t kMaxLineLength = 64 * 1024;
// A value whose expansion would be longer than this many bytes makes the file malformed:
// it is the most Linux hands a child process in one variable.
inline constexpr std::size_t kMaxValueLength = 128 * 1024;
// The keys and values of one file together longer than this many bytes make it malformed,
// so that many values each near the limit cannot exhaust memory either: it is the most Linux
// hands a child process in all its arguments and environment under the default stack limit.
inline constexpr std::size_t kMaxTotalLength = 2 * 1024 * 1024;

using Variables = std::vector<std::pair<std::string, std::string>>;

// Returns the variables of content in file order (a key may repeat; the later one is meant
// to win), or the error of the first malformed line: "Can't separate key from value" for a
// line with neither "=" nor ":" before any comment, or with an empty key; "line too long"
// for a line over kMaxLineLength; "value too long" for a value that expands past
// kMaxValueLength; "variables too long" when the keys and values pass kMaxTotalLength.
// Pure: touches no environment.
Result<Variables> parse(std::string_view content);

// Reads the file at path and, only when it is a regular file that can be read and parses
// whole, sets every one of its variables with setenv, replacing values already there. Never
// blocks on a FIFO, never reads a device, and stops reading at the first line over
// kMaxLineLength. Never reports a failure: a missing, unreadable, irregular or malformed
// file changes nothing.
void load(const std::string& path);

}  // namespace platform::dotenv
