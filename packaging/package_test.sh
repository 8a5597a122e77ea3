#!/usr/bin/env bash
# Checks the Debian package and the install rules against an already-built tree.
#   package_test.sh build|contents|manpage|lintian|hardening|depends|unit|service|install
# "build" makes the package into $SUNNY_TEST_OUT with scripts/package and unpacks it; the next seven check that
# result; "install" runs cmake --install into temporary folders.
# Environment (set by CTest): SUNNY_BUILD_DIR, SUNNY_SOURCE_DIR, SUNNY_PACKAGING_DIR,
# SUNNY_VERSION, SUNNY_TEST_OUT, CMAKE_COMMAND.
set -euo pipefail
export LC_ALL=C
source "$(dirname "$0")/test_common.sh"

arch=$(dpkg --print-architecture)
deb="$SUNNY_TEST_OUT/build/sunny_${SUNNY_VERSION}_${arch}.deb"
root="$SUNNY_TEST_OUT/root"
unit_file="$root/usr/lib/systemd/system/sunny.service"

# The package as the README builds it, with scripts/package.
build_package() {
  rm -rf "$SUNNY_TEST_OUT"
  mkdir -p "$SUNNY_TEST_OUT"
  if ! SUNNY_BUILD_DIR=$SUNNY_TEST_OUT/build "$SUNNY_SOURCE_DIR/scripts/package" \
    >"$SUNNY_TEST_OUT/package.log" 2>&1; then
    cat "$SUNNY_TEST_OUT/package.log" >&2
    fail "scripts/package could not build the package"
  fi
  local made
  made=$(find "$SUNNY_TEST_OUT/build" -maxdepth 1 -name '*.deb' -printf '%f\n')
  [[ "$made" == "$(basename "$deb")" ]] || fail "expected only $(basename "$deb"), made: $made"
  dpkg-deb -x "$deb" "$root"
}

# Every entry of the package as "mode owner path", in dpkg-deb's words.
check_contents() {
  local expected actual page
  expected=$(
    cat <<'EOF'
drwxr-xr-x root/root ./etc/
drwxr-xr-x root/root ./etc/default/
-rw-r--r-- root/root ./etc/default/sunny
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/sunny
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/systemd/
drwxr-xr-x root/root ./usr/lib/systemd/system/
-rw-r--r-- root/root ./usr/lib/systemd/system/sunny.service
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/sunny/
-rw-r--r-- root/root ./usr/share/doc/sunny/LICENSE
-rw-r--r-- root/root ./usr/share/doc/sunny/README.md
-rw-r--r-- root/root ./usr/share/doc/sunny/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/sunny/copyright
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/sunny.1.gz
EOF
  )
  # The README's pages, beside it.
  expected=$(
    echo "$expected"
    echo "drwxr-xr-x root/root ./usr/share/doc/sunny/docs/"
    for page in "$SUNNY_SOURCE_DIR"/docs/*.md; do
      echo "-rw-r--r-- root/root ./usr/share/doc/sunny/docs/${page##*/}"
    done
  )
  expected=$(sort -k3 <<<"$expected")
  actual=$(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' | sort -k3)
  [[ "$actual" == "$expected" ]] || fail "package contents differ:
$(diff <(echo "$expected") <(echo "$actual"))"

  # Text files go in unchanged: under /usr the unit needs no rewriting.
  local pair
  for pair in "$SUNNY_SOURCE_DIR/README.md:usr/share/doc/sunny/README.md" \
    "$SUNNY_SOURCE_DIR/LICENSE:usr/share/doc/sunny/LICENSE" \
    "$SUNNY_PACKAGING_DIR/debian/copyright:usr/share/doc/sunny/copyright" \
    "$SUNNY_PACKAGING_DIR/sunny.service:usr/lib/systemd/system/sunny.service" \
    "$SUNNY_PACKAGING_DIR/sunny.default:etc/default/sunny"; do
    cmp -s "${pair%%:*}" "$root/${pair#*:}" || fail "${pair#*:} differs from ${pair%%:*}"
  done
  [[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles)" == "/etc/default/sunny" ]] ||
    fail "/etc/default/sunny is not the package's one conffile"

  # The newest changelog entry is this version, signed by the package's maintainer.
  local changelog="$SUNNY_TEST_OUT/changelog" field
  zcat "$root/usr/share/doc/sunny/changelog.gz" >"$changelog"
  for field in Version:"$SUNNY_VERSION" Maintainer:"$(dpkg-deb -f "$deb" Maintainer)"; do
    [[ "$(dpkg-parsechangelog -l "$changelog" -S "${field%%:*}")" == "${field#*:}" ]] ||
      fail "the changelog's newest entry does not have ${field%%:*} ${field#*:}"
  done

  # The binary has no library search path (into the build tree or elsewhere) and no debugging
  # sections, and it starts.
  local sections dynamic
  dynamic=$(readelf -d "$root/usr/bin/sunny")
  ! grep -Eq 'RPATH|RUNPATH' <<<"$dynamic" || fail "the binary keeps a library search path"
  sections=$(readelf -S -W "$root/usr/bin/sunny")
  ! grep -Eq '\.debug_info|\.symtab' <<<"$sections" || fail "the binary is not stripped"
  local status=0 usage
  usage=$("$root/usr/bin/sunny" -h 2>&1 >/dev/null) || status=$?
  [[ $status -eq 2 && "$usage" == "Usage of $root/usr/bin/sunny:"* ]] ||
    fail "the packaged binary did not print its usage (status $status): $usage"
}

# The manual page lists exactly the options that the packaged binary's usage text lists, each
# with its usage line, and has the sections a reader looks for.
check_manpage() {
  local page usage section
  page=$(MANWIDTH=200 man -l "$root/usr/share/man/man1/sunny.1.gz" 2>&1) ||
    fail "man cannot show the page: $page"
  usage=$("$root/usr/bin/sunny" -h 2>&1 >/dev/null) || true
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT FILES SIGNALS "EXIT STATUS"; do
    grep -qx "$section" <<<"$page" || fail "the manual page has no $section section"
  done
  local from_usage from_page
  from_usage=$(sed -n 's/^  \(-[^ ]*\).*/\1/p; s/^    \t\(.*\)/\1/p' <<<"$usage")
  from_page=$(sed -n '/^OPTIONS$/,/^[A-Z]/p' <<<"$page" | sed -n 's/^       \(-[^ ]*\).*/\1/p;
    s/^              \(.*\)/\1/p')
  [[ -n "$from_usage" && "$from_page" == "$from_usage" ]] ||
    fail "the manual page's options differ from the usage text:
$(diff <(echo "$from_usage") <(echo "$from_page"))"
}

# Debian's own package checker finds nothing to report, not even a warning, and none of its
# hardening tags, which it reports as information only.
check_lintian() {
  command -v lintian >/dev/null || fail "lintian is not installed (scripts/setup build test installs it)"
  local out
  out=$(lintian --fail-on error,warning --display-info "$deb" 2>&1) || fail "lintian: $out"
  ! grep -E '^[EW]: |^I: .*hardening-' <<<"$out" || fail "lintian reports: $out"
}

check_hardening() {
  command -v hardening-check >/dev/null ||
    fail "hardening-check is not installed (scripts/setup build test installs devscripts)"
  check_hardened "$root/usr/bin/sunny"
}

# The package that owns the shared library at the path ldd found ($1).
owner_of() {
  local path=$1 other
  if [[ "$path" == /usr/* ]]; then other=${path#/usr}; else other=/usr$path; fi
  { dpkg-query -S "$path" 2>/dev/null || dpkg-query -S "$other" 2>/dev/null; } |
    head -n1 | cut -d: -f1
}

check_depends() {
  local depends names
  depends=$(dpkg-deb -f "$deb" Depends)
  [[ -n "$depends" ]] || fail "the package has no Depends field"
  names=$(tr ',' '\n' <<<"$depends" | sed -E 's/^ +//; s/[ (].*//')

  local entry
  while IFS= read -r entry; do
    [[ "$entry" =~ ^\ ?[a-z0-9.+-]+\ \(\>=\ [^\)]+\)$ ]] ||
      fail "dependency without a lower version bound: '$entry'"
  done < <(tr ',' '\n' <<<"$depends")

  local wanted
  for wanted in libc6 libsqlite3-0 netbase; do
    grep -qx "$wanted" <<<"$names" || fail "Depends lacks $wanted: $depends"
  done

  # Each library the binary loads comes from a package that the package depends on.
  local soname path package
  while read -r soname path; do
    package=$(owner_of "$path")
    [[ -n "$package" ]] || fail "no installed package owns $path ($soname)"
    grep -qx "$package" <<<"$names" || fail "Depends lacks $package, which provides $soname: $depends"
  done < <(ldd "$root/usr/bin/sunny" | awk '$2 == "=>" && $3 ~ /^\// {print $1, $3}')
}

# systemd-analyze reads the unit inside the unpacked package, so it also finds the binary that
# ExecStart names; the system's own units are copied in beside it for the targets it refers to.
check_unit() {
  command -v systemd-analyze >/dev/null || {
    echo "systemd-analyze not installed (Debian package systemd): not checked"
    exit 77
  }
  local unit_root="$SUNNY_TEST_OUT/unit-root" out
  rm -rf "$unit_root"
  cp -a "$root" "$unit_root"
  cp -a --no-clobber /usr/lib/systemd/system/. "$unit_root/usr/lib/systemd/system/"
  out=$(systemd-analyze verify --root="$unit_root" /usr/lib/systemd/system/sunny.service 2>&1) ||
    fail "systemd-analyze rejects the unit: $out"
  [[ -z "$out" ]] || fail "systemd-analyze warns about the unit: $out"

  # The sandbox's exposure, systemd's figure from 0 (locked down) to 10, is at most 2.0 ("OK").
  local exposure
  out=$(systemd-analyze security --offline=true --no-pager "$unit_file" 2>&1) || true
  exposure=$(sed -n 's/.*Overall exposure level for sunny.service: \([0-9.]*\) .*/\1/p' <<<"$out")
  [[ -n "$exposure" ]] || fail "systemd-analyze security gave no exposure: $out"
  echo "exposure of sunny.service: $exposure"
  awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "exposure $exposure is above 2.0:
$(grep '✗' <<<"$out")"

  # The filter leaves the io_uring calls out, though @system-service has them (the unit says
  # why).
  local io_uring
  io_uring=$(allowed_syscalls | grep '^io_uring_') || true
  [[ -z "$io_uring" ]] || fail "the unit's filter allows" $io_uring
}

# The system calls of the set $1 (such as @system-service), nested sets expanded; a name
# that is not a set stands for itself.
syscall_set() {
  [[ "$1" == @* ]] || {
    echo "$1"
    return
  }
  local entry
  for entry in $(systemd-analyze syscall-filter "$1" 2>/dev/null | sed -n 's/^    \([@a-z0-9_-]*\)$/\1/p'); do
    syscall_set "$entry"
  done
}

# The system calls that the unit's SystemCallFilter lines allow, one a line, sorted: the first
# line is the allow list, and each later one adds to it or, starting with "~", takes from it.
allowed_syscalls() {
  local allowed="" line entry set
  while IFS= read -r line; do
    set=$(for entry in ${line#\~}; do syscall_set "$entry"; done | sort -u)
    if [[ "$line" == \~* ]]; then
      allowed=$(comm -23 <(echo "$allowed") <(echo "$set"))
    else
      allowed=$(sort -u <(echo "$allowed") <(echo "$set"))
    fi
  done < <(sed -n 's/^SystemCallFilter=//p' "$unit_file")
  sed '/^$/d' <<<"$allowed"
}

# Checks a trace of the server ($1, strace -f) against the unit's sandbox: every system call
# inside its filter, sockets only of its address families, no memory that is both writable
# and executable or made executable later.
check_trace_fits_sandbox() {
  local trace=$1 used outside families
  used=$(sed -nE 's/^[0-9]+ +([a-z0-9_]+)\(.*/\1/p' "$trace" | sort -u)
  [[ -n "$used" ]] || fail "the trace of the server is empty"
  outside=$(comm -23 <(echo "$used") <(allowed_syscalls))
  [[ -z "$outside" ]] || fail "system calls outside SystemCallFilter: $outside"
  families=$(sed -nE 's/^[0-9]+ +socket\((AF_[A-Z0-9]+),.*/\1/p' "$trace" | sort -u)
  outside=$(comm -23 <(echo "$families") <(unit_setting RestrictAddressFamilies | tr ' ' '\n' | sort))
  [[ -z "$outside" ]] || fail "sockets outside RestrictAddressFamilies: $outside"
  ! grep -E '^[0-9]+ +(mmap\(.*PROT_WRITE\|PROT_EXEC|mmap\(.*PROT_EXEC\|PROT_WRITE|(pkey_)?mprotect\(.*PROT_EXEC)' "$trace" ||
    fail "memory made writable and executable, which MemoryDenyWriteExecute forbids"
}

# The value of the unit's setting $1 (the last one when it is given more than once).
unit_setting() {
  sed -n "s/^$1=//p" "$unit_file" | tail -n1
}

# Starts the packaged binary the way the unit does: its environment (the unit's defaults), its
# command line, an unprivileged user holding only the unit's capabilities, its umask, and a
# private state folder as working directory. A network namespace of its own keeps port 80 free
# and every packet on loopback. How systemd reads the environment file, and the service under
# systemd itself, are tested by packaging_systemd (systemd_test.sh).
check_service() {
  require_root_and_tools "to switch users and make a network namespace" \
    unshare setpriv ip curl strace systemd-analyze
  unshare --net "$0" service-in-namespace
}

check_service_in_namespace() {
  ip link set lo up
  local -a environment=(PATH=/usr/bin:/bin) command=()
  local line word
  while IFS= read -r line; do
    environment+=("$line")
  done < <(sed -n 's/^Environment=//p' "$unit_file")
  for word in $(unit_setting ExecStart); do
    if [[ "$word" =~ ^\$\{([A-Z_]+)\}$ ]]; then
      word=$(printf '%s\n' "${environment[@]}" | sed -n "s/^${BASH_REMATCH[1]}=//p" | tail -n1)
    fi
    command+=("$word")
  done
  local addr=${command[2]} caps
  caps=$(unit_setting AmbientCapabilities | tr 'A-Z' 'a-z' | sed 's/cap_/+/g; s/ /,/g')

  # The service user must reach the binary and its state, whatever the build tree's modes.
  run=$(mktemp -d)
  server=""
  trap '[[ -z "$server" ]] || kill -KILL "$server" 2>/dev/null; rm -rf "$run"' EXIT
  chmod 755 "$run"
  mkdir -p "$run/bin"
  cp "$root${command[0]}" "$run/bin/sunny"
  command[0]="$run/bin/sunny"

  # The state folders as systemd makes them, below a stand-in for /var/lib.
  local var_lib="$run/var-lib" uid=61234 dir state
  for dir in $(unit_setting StateDirectory); do
    mkdir -p "$var_lib/$dir"
    chown "$uid:$uid" "$var_lib/$dir"
  done
  state=$(unit_setting WorkingDirectory)
  [[ "$state" == /var/lib/* ]] || fail "the working directory $state is not a state folder"
  state="$var_lib/${state#/var/lib/}"
  # Runs the server as the service user with the capabilities $1, traced by strace (as that
  # user, so the trace is the server's alone) when $2 names a trace file. Traced, every call
  # outside the unit's filter fails with the unit's error number, as under the filter itself.
  local outside_filter
  outside_filter="!$(allowed_syscalls | sed 's/^/?/' | paste -sd,)"
  run_as_service() {
    local -a tracer=()
    [[ -z "${2:-}" ]] ||
      tracer=(strace -f -qq -o "$2" -e "inject=$outside_filter:error=$(unit_setting SystemCallErrorNumber)")
    (cd "$state" && umask "$(unit_setting UMask)" && exec setpriv --reuid "$uid" --regid "$uid" --clear-groups --no-new-privs \
      --inh-caps "-all$1" --ambient-caps "-all$1" --bounding-set "-all$1" \
      env -i "${environment[@]}" "${tracer[@]}" "${command[@]}") 2>"$run/stderr" &
    server=$!
  }
  server_output() { cat "$run/stderr"; }

  # Waits up to $1 seconds for the server to end; sets status to its exit status.
  local status
  await_exit() {
    local tries
    for ((tries = 0; tries < $1 * 10; tries++)); do
      kill -0 "$server" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$server" 2>/dev/null && fail "the server still runs after $1 s: $(server_output)"
    status=0
    wait "$server" || status=$?
    server=""
  }

  # Without the capability the port cannot be bound and the server ends with status 1.
  run_as_service ""
  await_exit 30
  [[ $status -eq 1 ]] || fail "without $caps the server ended with status $status, not 1"

  # With it the server answers; a front end put in place afterwards is served at once. The
  # run is traced, to hold what the server does against the unit's sandbox.
  mkdir "$run/trace"
  chown "$uid:$uid" "$run/trace"
  run_as_service ",$caps" "$run/trace/sunny"
  local url="http://127.0.0.1:${addr##*:}/" code=000 tries
  for ((tries = 0; tries < 100; tries++)); do
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$url") && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.2
  done
  [[ "$code" != 000 ]] || fail "$url did not answer; server output: $(server_output)"
  mkdir -p "$state/frontend/dist"
  echo "served from the package" >"$state/frontend/dist/index.html"
  local body
  body=$(curl -s --max-time 5 "$url") || true
  [[ "$body" == "served from the package" ]] ||
    fail "$url answered '$body' after the front end was put in place; server output: $(server_output)"
  [[ -f "$state/sunny.db" && $(stat -c %u "$state/sunny.db") -eq $uid ]] ||
    fail "the database file is not in the working directory, owned by the service user"
  grep -q "http://$addr" "$run/stderr" ||
    fail "no serving line for $addr: $(server_output)"

  local pid
  pid=$(ps -o pid= --ppid "$server" | tr -d ' ')

  # SIGTERM with nothing in flight ends the server at once, with status 0; the unit's
  # stop time-out is the upper bound.
  # The signal goes to the server, not to strace, which ends with the server's status.
  kill -TERM "$pid"
  await_exit "$(unit_setting TimeoutStopSec)"
  [[ $status -eq 0 ]] || fail "the server ended with status $status after SIGTERM"
  check_trace_fits_sandbox "$run/trace/sunny"
}

# One case: DESTDIR (may be empty), prefix, and where the environment file must land.
install_case() {
  local destdir=$1 prefix=$2 envfile=$3 expected actual unit doc
  local -a docs_pages=()
  for doc in "$SUNNY_SOURCE_DIR"/docs/*.md; do docs_pages+=("${doc##*/}"); done
  DESTDIR=$destdir "$CMAKE_COMMAND" --install "$SUNNY_BUILD_DIR" --prefix "$prefix" >/dev/null ||
    fail "cmake --install --prefix $prefix failed"
  expected=$(printf '%s\n' "$prefix/bin/sunny" "$prefix/share/man/man1/sunny.1.gz" \
    "$prefix/share/doc/sunny/"{README.md,LICENSE,copyright,changelog.gz} \
    "${docs_pages[@]/#/$prefix/share/doc/sunny/docs/}" \
    "$prefix/lib/systemd/system/sunny.service" "$envfile" |
    sed "s|^|$destdir|" | sort)
  actual=$(find "${destdir:-$prefix}" \( -type f -o -type l \) | sort)
  [[ "$actual" == "$expected" ]] || fail "installed files for prefix $prefix differ:
$(diff <(echo "$expected") <(echo "$actual"))"

  # The installed unit starts the installed binary, reads the installed environment file and
  # points at the installed README.
  unit="$destdir$prefix/lib/systemd/system/sunny.service"
  grep -qxF "ExecStart=$prefix/bin/sunny -httpAddr \${SUNNY_HTTP_ADDR}" "$unit" ||
    fail "unit for prefix $prefix does not start $prefix/bin/sunny"
  grep -qxF "EnvironmentFile=-$envfile" "$unit" ||
    fail "unit for prefix $prefix does not read $envfile"
  grep -qxF "Documentation=file:$prefix/share/doc/sunny/README.md" "$unit" ||
    fail "unit for prefix $prefix does not point at its README"

  # So does the manual page.
  local page
  page=$(zcat "$destdir$prefix/share/man/man1/sunny.1.gz")
  grep -qxF ".I $envfile" <<<"$page" || fail "manual page for prefix $prefix does not name $envfile"
  grep -qxF ".I $prefix/share/doc/sunny/README.md" <<<"$page" ||
    fail "manual page for prefix $prefix does not name its README"
}

check_install() {
  local tmp
  tmp=$(mktemp -d)
  trap "rm -rf '$tmp'" EXIT
  #            DESTDIR       prefix       environment file
  install_case "$tmp/deb" /usr /etc/default/sunny
  install_case "$tmp/local" /usr/local /usr/local/etc/default/sunny
  install_case "" "$tmp/opt" "$tmp/opt/etc/default/sunny"
}

case ${1:-} in
build) build_package ;;
contents) check_contents ;;
manpage) check_manpage ;;
lintian) check_lintian ;;
hardening) check_hardening ;;
depends) check_depends ;;
unit) check_unit ;;
service) check_service ;;
service-in-namespace) check_service_in_namespace ;;
install) check_install ;;
*) fail "usage: $0 build|contents|manpage|lintian|hardening|depends|unit|service|install" ;;
esac
