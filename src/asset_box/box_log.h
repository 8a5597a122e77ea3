// The asset box's error line: the only line a box ever writes, one whole line on standard
// output, coloured or as plain name=value pairs depending on the run environment.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace asset_box {

// Returns `when` as local time in RFC 3339 form with whole seconds and the zone offset, "Z"
// when the offset is zero: 2019-11-20T14:03:07+01:00.
std::string rfc3339Local(std::time_t when);

// Returns the line for `message` stamped with `time`. Coloured:
// "\x1b[31mERRO\x1b[0m[<time>] <message>\n". Plain: "level=error time=<time> msg=<message>\n",
// each value quoted unless it is non-empty and holds only ASCII letters, digits and + - . / @ ^ _.
std::string boxErrorLine(std::string_view message, std::string_view time, bool coloured);

// Returns true iff the line takes the coloured form: SUNNY_ENV is unset or "development", or
// standard output is a terminal.
bool colouredForm();

// Writes the line for `message`, stamped now, to standard output in one whole write under
// the box logger's lock. A failed write is dropped.
void writeBoxError(std::string_view message);

}  // namespace asset_box
