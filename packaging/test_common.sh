# Sourced by the packaging tests: what they share.

# fail MESSAGE: ends the test with MESSAGE.
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# require_root_and_tools WHY TOOL...: ends the test as not checked (status 77) unless it runs as
# root, which it needs for WHY, and every TOOL is installed.
require_root_and_tools() {
  [[ $(id -u) -eq 0 ]] || {
    echo "needs root $1: not checked"
    exit 77
  }
  shift
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || {
      echo "$tool not installed: not checked"
      exit 77
    }
  done
}

# readme_block NAME FILE prints the first fenced block after the line "<!-- NAME: ... -->".
readme_block() {
  awk -v marker="<!-- $1:" 'index($0, marker) == 1 { marked = 1; next }
       marked && /^```/ { if (inside) exit; inside = 1; next }
       inside { print }' "$2"
}

# check_hardened BINARY: hardening-check finds Debian's hardening in BINARY: position-independent,
# stack protector, FORTIFY_SOURCE, read-only relocations and immediate binding. Control-flow
# protection is not asked for: Debian 12's build flags do not include it.
check_hardened() {
  local report
  report=$(hardening-check --nocfprotection "$1" 2>&1) || fail "hardening-check: $report"
  echo "$report"
}
