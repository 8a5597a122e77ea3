# Sourced by the packaging tests that run README text word for word.

# fail MESSAGE: ends the test with MESSAGE.
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# readme_block NAME FILE prints the first fenced block after the line "<!-- NAME: ... -->".
readme_block() {
  awk -v marker="<!-- $1:" 'index($0, marker) == 1 { marked = 1; next }
       marked && /^```/ { if (inside) exit; inside = 1; next }
       inside { print }' "$2"
}
