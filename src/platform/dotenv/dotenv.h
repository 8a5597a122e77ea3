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
// A variable whose "KEY=value" with its NUL would be longer than this many bytes makes the
// file malformed: it is the most Linux copies into a child process for one variable.
inline constexpr std::size_t kMaxVariableLength = 128 * 1024;
// The room parse() gives a file's variables unless told otherwise: what Linux hands a child
// process for all its arguments and environment under the default 8 MiB stack limit.
inline constexpr std::size_t kDefaultRoom = 2 * 1024 * 1024;

using Variables = std::vector<std::pair<std::string, std::string>>;

// Returns what one variable takes of a child process's room as Linux counts it at exec:
// "KEY=value", its NUL and its pointer.
std::size_t childSpace(std::string_view key, std::string_view value);

// Returns the variables of content in file order (a key may repeat; the later one is meant
// to win), or the error of the first malformed line: "Can't separate key from value" for a
// line with neither "=" nor ":" before any comment, or with an empty key; "line too long"
// for a line over kMaxLineLength; "value too long" for a variable that expands past
// kMaxVariableLength; "variables too long" when the childSpace of the variables so far
// passes room (a repeated key counts each time), so that many long values cannot exhaust
// memory either. Pure: touches no environment.
Result<Variables> parse(std::string_view content, std::size_t room = kDefaultRoom);

// Reads the file at path and, only when it is a regular file that can be read and parses
// whole within the room a child process has left (what Linux allows under this process's
// stack limit, less the environment already present and a reserve for the child's file
// name and arguments), sets every one of its variables with setenv, replacing values
// already there; so a child started afterwards never fails for the size of the file. Never
// blocks on a FIFO, never reads a device, and stops reading at the first line over
// kMaxLineLength. Never reports a failure: a missing, unreadable, irregular or malformed
// file changes nothing.
void load(const std::string& path);

}  // namespace platform::dotenv
