#!/usr/bin/env bash
# Browser test: the real sunny binary serves two front ends, each from a temporary working
# directory, and headless Chromium renders them. The pages' own scripts write what they found
# into the DOM, which Chromium dumps and this script reads; a screenshot of each page is kept.
#   browser_test.sh SUNNY FIXTURE_DIR SAMPLE_DIR SAMPLE_CHECK_PAGE OUT_DIR
# Exits 0 only when every check of both pages passed and, each time, sunny wrote nothing while
# serving and stopped with status 0 on SIGTERM.
set -euo pipefail

if (($# != 5)); then
  echo "usage: $0 SUNNY FIXTURE_DIR SAMPLE_DIR SAMPLE_CHECK_PAGE OUT_DIR" >&2
  exit 2
fi
if [[ ! -x $1 ]]; then
  echo "FAIL: there is no sunny binary at $1; build it first" >&2
  exit 1
fi
mkdir -p "$5"
# sunny is started from inside a temporary directory, so every path is made absolute first.
sunny=$(realpath "$1") fixture=$(realpath "$2") sample=$(realpath "$3")
sample_check=$(realpath "$4") out=$(realpath "$5")

# The checks each page reports, by name, in the order the pages list them.
fixture_checks=(script stylesheet modulepreload svg chunk json wasm)
sample_checks=(page doctype stylesheets images script)

# Headless Chromium waits this long in virtual time for the page to settle; the wall-clock
# limit only catches a browser that hangs.
virtual_time_ms=15000
chromium_limit_s=60
start_limit_s=30
stop_limit_s=20

failures=()
fail() {
  failures+=("$1")
  echo "FAIL: $1" >&2
}

chromium=$(command -v chromium || true)
if [[ -z $chromium ]]; then
  echo "FAIL: chromium is not installed; install the Debian package chromium (scripts/setup test does)" >&2
  exit 1
fi

# shellcheck source=../support/loopback_server.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/loopback_server.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/sunny-browser.XXXXXX")
server_pid=
chromium_pid=
cleanup() {
  if [[ -n $chromium_pid ]]; then kill -KILL -- "-$chromium_pid" "$chromium_pid" 2>/dev/null; fi
  if [[ -n $server_pid ]]; then kill -KILL "$server_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# run_sunny_in SITE PORT: sunny in place of this process, in SITE on 127.0.0.1:PORT.
run_sunny_in() {
  cd "$1" && exec "$sunny" -httpAddr "127.0.0.1:$2" -db "$1/sunny.db"
}

# start_sunny NAME SITE LOG: starts sunny in SITE on a port of 127.0.0.1 of its own and sets
# server_pid and port once it accepts connections there.
start_sunny() {
  local name=$1 site=$2 log=$3
  start_on_free_port "$log" "$start_limit_s" run_sunny_in "$site" && return 0
  fail "$name: sunny: $start_error"
  cat "$log" >&2
  return 1
}

# stop_sunny NAME LOG: sends SIGTERM and expects exit status 0 within stop_limit_s, and
# nothing on standard error after the "serving HTTP" line: serving these pages and stopping
# log nothing, so any later line reports a fault (a failed read, a caught panic).
stop_sunny() {
  local name=$1 log=$2 waited status=0 later
  kill -TERM "$server_pid"
  for ((waited = 0; waited < stop_limit_s * 10; waited++)); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$server_pid" 2>/dev/null; then
    fail "$name: sunny did not exit within ${stop_limit_s}s of SIGTERM"
    kill -KILL "$server_pid"
    wait "$server_pid" 2>/dev/null || true
    server_pid=
    return
  fi
  wait "$server_pid" || status=$?
  server_pid=
  ((status == 0)) || fail "$name: sunny exited with status $status after SIGTERM, not 0"
  later=$(sed -n '/serving HTTP/,$p' "$log" | tail -n +2)
  [[ -z $later ]] || fail "$name: sunny wrote to standard error while serving: $(head -c 1000 <<<"$later")"
}

# chromium_run NAME ARGS...: one headless Chromium with a profile of its own; stdout is the
# caller's, stderr goes to OUT_DIR/NAME.chromium.log. Chromium resolves no host name but
# 127.0.0.1, so none of its own services reaches the network, and uses no proxy; its crash
# database goes below the temporary directory too, not into the home directory. timeout puts
# Chromium and its helpers in a process group of their own, which is killed afterwards in
# case a helper outlived it.
chromium_run() {
  local name=$1 status=0
  shift
  local flags=(--headless --disable-gpu --no-first-run --disable-background-networking
    --disable-component-update --disable-sync --disable-extensions --no-proxy-server
    "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"
    --hide-scrollbars --enable-logging=stderr --v=0 "--user-data-dir=$work/profile-$name")
  (($(id -u) == 0)) && flags+=(--no-sandbox)
  XDG_CONFIG_HOME="$work/config" timeout -k 5 "$chromium_limit_s" "$chromium" "${flags[@]}" "$@" \
    2>>"$out/$name.chromium.log" &
  chromium_pid=$!
  wait "$chromium_pid" || status=$?
  kill -KILL -- "-$chromium_pid" 2>/dev/null || true
  chromium_pid=
  return "$status"
}

# read_checks NAME DOM CHECKS...: every named check must be reported as passed in the DOM.
read_checks() {
  local name=$1 dom=$2 check item result detail
  shift 2
  if ! grep -q 'data-check=' "$dom"; then
    fail "$name: the page did not render at all: its DOM holds none of its checks (DOM: $dom)"
    return
  fi
  for check in "$@"; do
    item=$(grep -o "<li data-check=\"$check\" data-result=\"[a-z]*\">[^<]*</li>" "$dom" | head -n 1 || true)
    result=$(sed -E 's/.*data-result="([a-z]*)".*/\1/' <<<"$item")
    detail=$(sed -E 's/<[^>]*>//g; s/&lt;/</g; s/&gt;/>/g; s/&amp;/\&/g' <<<"$item")
    if [[ -z $item ]]; then
      fail "$name: the page reported nothing for the check \"$check\" (DOM: $dom)"
    elif [[ $result != pass ]]; then
      fail "$name: $detail"
    else
      echo "ok: $name: $detail"
    fi
  done
  grep -q 'data-checks="done"' "$dom" || fail "$name: the page's checks did not finish (DOM: $dom)"
}

# explain NAME SITE URL: after a failure, shows what the browser said and the types sunny sent.
explain() {
  local name=$1 site=$2 url=$3 file
  echo "--- $name: browser console ($out/$name.chromium.log)" >&2
  grep -h ':CONSOLE' "$out/$name.chromium.log" >&2 || echo "(no console messages)" >&2
  echo "--- $name: Content-Type sent for each file" >&2
  (cd "$site/frontend/dist" && find . -type f | sort) | while read -r file; do
    echo "${file#./}: $(curl -s -o /dev/null -w '%{content_type}' "$url/${file#./}")" >&2
  done
}

# screenshot NAME URL: keeps a PNG of the page at OUT_DIR/NAME.png.
screenshot() {
  local name=$1 url=$2 png="$out/$1.png"
  rm -f "$png"
  chromium_run "$name" "--virtual-time-budget=$virtual_time_ms" --window-size=1200,900 \
    "--screenshot=$png" "$url" >/dev/null || true
  if [[ $(head -c 8 "$png" 2>/dev/null | od -An -tx1 | tr -d ' \n') == 89504e470d0a1a0a ]]; then
    echo "ok: $name: screenshot saved as $png"
  else
    fail "$name: Chromium saved no PNG screenshot at $png (log: $out/$name.chromium.log)"
  fi
}

# new_site NAME DIST: a working directory for sunny whose frontend/dist is a copy of DIST.
new_site() {
  mkdir -p "$work/$1/frontend"
  cp -R "$2" "$work/$1/frontend/dist"
}

# check_site NAME PAGE CHECKS...: serves the site NAME with sunny, renders PAGE, reads the
# checks, takes the screenshot of "/", and stops sunny.
check_site() {
  local name=$1 page=$2 before=${#failures[@]}
  shift 2
  local site="$work/$name" dom="$out/$name.dom.html"
  rm -f "$out/$name".*
  start_sunny "$name" "$site" "$out/$name.sunny.log" || return 0
  local url="http://127.0.0.1:$port"
  local status=0
  chromium_run "$name" "--virtual-time-budget=$virtual_time_ms" --dump-dom "$url/$page" >"$dom" || status=$?
  if ((status == 0)); then
    read_checks "$name" "$dom" "$@"
  elif ((status == 124)); then
    fail "$name: Chromium did not finish rendering $url/$page within ${chromium_limit_s}s"
  else
    fail "$name: Chromium failed with status $status on $url/$page (log: $out/$name.chromium.log)"
  fi
  ((${#failures[@]} == before)) || explain "$name" "$site" "$url"
  screenshot "$name" "$url/"
  stop_sunny "$name" "$out/$name.sunny.log"
}

# The fixture's wasm module, written here byte by byte: one function "answer" returning 42.
write_wasm() {
  local bytes=(
    '\x00\x61\x73\x6d' '\x01\x00\x00\x00'                   # magic "\0asm", version 1
    '\x01\x05\x01\x60\x00\x01\x7f'                          # types: () -> i32
    '\x03\x02\x01\x00'                                      # functions: one, of type 0
    '\x07\x0a\x01\x06\x61\x6e\x73\x77\x65\x72\x00\x00'      # exports: "answer" = function 0
    '\x0a\x06\x01\x04\x00\x41\x2a\x0b'                      # code: i32.const 42, end
  )
  printf '%b' "${bytes[@]}" >"$1"
}

new_site fixture "$fixture"
write_wasm "$work/fixture/frontend/dist/assets/answer-3f8e1c07.wasm"
check_site fixture "" "${fixture_checks[@]}"

new_site sample "$sample"
cp "$sample_check" "$work/sample/frontend/dist/sample-check.html"
check_site sample sample-check.html "${sample_checks[@]}"

if ((${#failures[@]})); then
  echo "browser test: ${#failures[@]} check(s) failed:" >&2
  printf '  %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "browser test: all checks passed; screenshots in $out"
