#!/usr/bin/env bash
# The README and the manual page name the same options, environment variables, exit statuses
# and files. The page is made as the build makes it (manpage.sh, its options from the binary's
# usage text); from each of its sections OPTIONS, ENVIRONMENT, EXIT STATUS and FILES the names
# are the first words of its .TP entries. The README marks the table of each with a line
# "<!-- man: SECTION -->" above it; the names are the first column of that table.
#   manpage_readme_test.sh MANPAGE_SH BINARY TEMPLATE README
set -euo pipefail
export LC_ALL=C
manpage_sh=$1 binary=$2 template=$3 readme=$4
sections=(OPTIONS ENVIRONMENT "EXIT STATUS" FILES)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$manpage_sh" "$binary" "$template" 0 "$work/sunny.1"

# man_names SECTION: the first word of the line after each .TP of that section, without roff.
man_names() {
  awk -v section="$1" '
    /^\.SH / { name = substr($0, 5); gsub(/"/, "", name); inside = (name == section); next }
    inside && /^\.TP/ { take = 1; next }
    inside && take {
      take = 0
      line = $0
      sub(/^\.[A-Z]+ /, "", line)
      gsub(/\\f[BIRP]/, "", line)
      gsub(/\\-/, "-", line)
      gsub(/"/, "", line)
      split(line, words, " ")
      print words[1]
    }' "$work/sunny.1" | sort
}

# readme_names SECTION: the first cell of each body row of the table under its marker.
readme_names() {
  awk -v marker="<!-- man: $1 -->" '
    $0 == marker { found = 1; rows = 0; next }
    found && /^\|/ {
      rows++
      if (rows <= 2) next
      split($0, cells, "|")
      cell = cells[2]
      gsub(/[` ]/, "", cell)
      print cell
      next
    }
    found && rows > 0 { exit }' "$readme" | sort
}

failed=0
for section in "${sections[@]}"; do
  man=$(man_names "$section")
  doc=$(readme_names "$section")
  if [[ -z $man ]]; then
    echo "FAIL: the manual page has no entries under .SH $section" >&2
    failed=1
    continue
  fi
  if [[ -z $doc ]]; then
    echo "FAIL: $readme has no table under <!-- man: $section -->" >&2
    failed=1
    continue
  fi
  only_man=$(comm -23 <(echo "$man") <(echo "$doc"))
  only_doc=$(comm -13 <(echo "$man") <(echo "$doc"))
  if [[ -n $only_man ]]; then
    echo "FAIL: $section: in the manual page, missing from the README:" $only_man >&2
    failed=1
  fi
  if [[ -n $only_doc ]]; then
    echo "FAIL: $section: in the README, missing from the manual page:" $only_doc >&2
    failed=1
  fi
  [[ -n $only_man || -n $only_doc ]] || echo "$section: the same in both:" $man
done
exit "$failed"
