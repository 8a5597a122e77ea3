#!/usr/bin/env bash
# Writes the manual page sunny(1) from its template and the usage text of the built binary:
# SYNOPSIS and OPTIONS are made from what "sunny -h" prints, so the page cannot drift from the
# program. Its paths are the Debian package's; the install rewrites them for its prefix.
#   manpage.sh BINARY TEMPLATE VERSION OUTPUT
set -euo pipefail
binary=$1 template=$2 version=$3 out=$4

# -h prints the usage to standard error and exits with status 2.
usage=$("$binary" -h 2>&1 >/dev/null) || true
[[ "$usage" == "Usage of $binary:"* ]] || {
  echo "manpage.sh: $binary -h printed no usage text: $usage" >&2
  exit 1
}

# The usage holds, per option, "  -name [type]" and then "    <tab>text". Reading stops at
# the first line of another form.
awk -v version="$version" -v usage="$usage" '
  function roff(text) {
    gsub(/\\/, "\\e", text)
    gsub(/-/, "\\-", text)
    sub(/^[.'"'"']/, "\\\\&&", text)
    return text
  }
  BEGIN {
    count = split(usage, lines, "\n")
    for (i = 2; i + 1 <= count; i += 2) {
      if (lines[i] !~ /^  -[^ ]+( [a-z]+)?$/ || lines[i + 1] !~ /^    \t/) break
      split(substr(lines[i], 3), head, " ")
      name = "\\fB" roff(head[1]) "\\fR"
      if (head[2] != "") name = name " \\fI" head[2] "\\fR"
      synopsis = synopsis (synopsis == "" ? "" : "\n") "[" name "]"
      options = options ".TP\n" name "\n" roff(substr(lines[i + 1], 6)) "\n"
    }
    if (options == "") { print "manpage.sh: no option in the usage text" > "/dev/stderr"; exit 1 }
  }
  $0 == "@SYNOPSIS@" { print synopsis; next }
  $0 == "@OPTIONS@" { printf "%s", options; next }
  { gsub(/@VERSION@/, version); print }
' "$template" >"$out"
