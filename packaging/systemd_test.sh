#!/usr/bin/env bash
# The service under real systemd: the built package installed in a Debian 12 container booted
# with systemd (podman --systemd=always, on runc, with no network but its own loopback). The
# package leaves the unit disabled and stopped; "systemctl start sunny" serves as the unit's
# sandbox says; every settings block that README.md or docs/*.md shows for /etc/default/sunny
# (a fenced block whose first line is "# /etc/default/sunny"), and those of
# systemd_test_settings.md, written there as is, restart the service serving on the address
# the block names; "systemctl stop sunny" ends it with status 0. A block with a comment after
# its value must fail, since systemd keeps such a comment as part of the value.
#   systemd_test.sh SOURCE_DIR PACKAGE_DIR OUT_DIR BASE_TAR
# PACKAGE_DIR holds the one .deb of scripts/package; OUT_DIR keeps the test's podman storage
# (its images) from run to run; BASE_TAR is the Debian 12 base, made when missing.
# Needs root, podman, runc, mmdebstrap and a Debian mirror (for the first run); exits 77
# without them.
set -euo pipefail
export LC_ALL=C
source "$(dirname "$0")/test_common.sh"
source "$(dirname "$0")/debian_base.sh"

settings_marker='# /etc/default/sunny'
image=localhost/sunny-systemd-test

# pm ARG...: the test's podman, without the lock's descriptor, which a container's conmon would
# otherwise hold on to after a killed run.
# in_container COMMAND...: runs COMMAND in the booted container.
pm() { "${podman[@]}" "$@" 9>&-; }
in_container() { pm exec "$container" "$@"; }

# settings_blocks DIR FILE...: writes every fenced block of the FILEs whose first line is the
# settings marker to DIR/1, DIR/2, ..., each with its origin (FILE:LINE) in DIR/N.origin.
settings_blocks() {
  local dir=$1
  shift
  awk -v dir="$dir" -v marker="$settings_marker" '
    FNR == 1 { inside = 0 }
    /^ *(```|~~~)/ {
      if (inside) { inside = 0; if (keep) close(block); keep = 0 }
      else { inside = 1; first = 1 }
      next
    }
    inside && first {
      first = 0
      if ($0 == marker) {
        keep = 1; block = dir "/" ++count
        print FILENAME ":" FNR > (block ".origin"); close(block ".origin")
      }
    }
    keep { print > block }' "$@"
}

# unit_show PROPERTY...: the unit's PROPERTY values, "NAME=VALUE" each, on one line in the
# order of their names.
unit_show() {
  local property args=()
  for property in "$@"; do args+=(-p "$property"); done
  in_container systemctl show "${args[@]}" sunny | sort | paste -sd' '
}

# read_settings FILE: the settings FILE as a reader takes them, "NAME=VALUE" a line, the last
# of each name: values without a comment after them or the quotes around them.
read_settings() {
  sed -nE 's/^[[:space:]]*([A-Za-z_][A-Za-z0-9_]*)=/\1=/p' "$1" |
    sed -E 's/[[:space:]]+#.*$//; s/[[:space:]]+$//; s/^([^=]*)="(.*)"$/\1=\2/; s/^([^=]*)='\''(.*)'\''$/\1=\2/' |
    awk -F= '{ last[$1] = $0 } END { for (name in last) print last[name] }' | sort
}

# named_addr FILE: the address the settings FILE name, or else the unit's default.
named_addr() {
  local settings
  settings=$(read_settings "$1")
  grep -q '^SUNNY_HTTP_ADDR=' <<<"$settings" ||
    settings=$(in_container systemctl show -p Environment --value sunny | tr ' ' '\n')
  sed -n 's/^SUNNY_HTTP_ADDR=//p' <<<"$settings"
}

# got_settings FILE: the server's environment holds every setting of FILE as a reader takes
# it; else returns 1, with the reason in $reason.
got_settings() {
  local pid environment missing
  pid=$(in_container systemctl show -p MainPID --value sunny)
  environment=$(in_container cat "/proc/$pid/environ" | tr '\0' '\n' | sort)
  missing=$(comm -23 <(read_settings "$1") <(echo "$environment"))
  [[ -z $missing ]] && return 0
  reason="the server did not get $(paste -sd' ' <<<"$missing"); it got: $(grep '^SUNNY_' <<<"$environment" | sed "s/.*/'&'/" | paste -sd' ')"
  return 1
}

# url_of ADDR: where a client in the container reaches a server listening on ADDR (an
# empty host, or none at all, means every interface).
url_of() {
  local host=${1%:*} port=${1##*:}
  [[ -n $1 ]] || port=80
  case $host in
  "" | 0.0.0.0) host=127.0.0.1 ;;
  "[::]") host="[::1]" ;;
  esac
  echo "http://$host:$port/"
}

# await_serving ADDR: waits up to 30 s for the service to answer with the front end at ADDR,
# and up to 10 s more for its serving line, which must name ADDR. Returns 1, with the reason
# in $reason, if it does not, or if the service ended in the meantime.
await_serving() {
  local addr=$1 url state body="" tries id
  url=$(url_of "$addr")
  for ((tries = 0; tries < 150; tries++)); do
    body=$(in_container curl -s --max-time 2 "$url") && break
    state=$(unit_show ActiveState SubState NRestarts Result ExecMainStatus)
    if [[ $state == *ActiveState=failed* || $state == *SubState=auto-restart* ||
      $state != *NRestarts=0* ]]; then
      reason="the service ended ($state) and did not serve at $url"
      return 1
    fi
    sleep 0.2
  done
  [[ $body == "$front_end" ]] || {
    reason="$url answered '$body', not the front end"
    return 1
  }
  id=$(in_container systemctl show -p InvocationID --value sunny)
  for ((tries = 0; tries < 50; tries++)); do
    journal "_SYSTEMD_INVOCATION_ID=$id" | serving_line_names "http://$addr" && return 0
    sleep 0.2
  done
  reason="no serving line for http://$addr: $(journal "_SYSTEMD_INVOCATION_ID=$id")"
  return 1
}

# serving_line_names URL: the server's lines on stdin have a serving line naming exactly URL.
serving_line_names() {
  awk -v want="$1" -v key="serving HTTP addr=" '
    index($0, key) { if (substr($0, index($0, key) + length(key)) == want) found = 1 }
    END { exit !found }'
}

# journal MATCH...: the journal's lines that journalctl MATCH... selects, without colours.
journal() {
  in_container journalctl --no-pager -o cat "$@" | sed 's/\x1b\[[0-9;]*m//g'
}

# applies FILE: FILE, written as /etc/default/sunny as it is, restarts the service serving on
# the address it names, with the settings it gives.
applies() {
  pm cp "$1" "$container:/etc/default/sunny"
  in_container systemctl reset-failed sunny 2>/dev/null || true
  in_container systemctl restart sunny || {
    reason="systemctl restart sunny failed"
    return 1
  }
  await_serving "$(named_addr "$1")" && got_settings "$1"
}

cleanup() {
  [[ -z ${container:-} ]] || pm rm --force --time 0 "$container" >/dev/null 2>&1 || true
}

source=$(realpath "$1")
packages=$2
out=$3
base_tar=$4
require_root_and_tools "for podman and its containers" podman runc mmdebstrap flock
debs=("$packages"/sunny_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one sunny package in $packages: ${debs[*]}"
deb=${debs[0]}

# The settings blocks of README.md (it must show at least one), of docs/ and of the test's own
# fixture.
mkdir -p "$out"
out=$(realpath "$out")
blocks=$out/blocks
rm -rf "$blocks"
mkdir -p "$blocks"
shopt -s nullglob
settings_blocks "$blocks" "$source/README.md" "$source"/docs/*.md "$(dirname "$0")/systemd_test_settings.md"
shopt -u nullglob
grep -q "^$source/README.md:" "$blocks"/*.origin 2>/dev/null ||
  fail "README.md shows no settings for /etc/default/sunny (a fenced block whose first line is '$settings_marker')"

# podman on runc with storage of its own below OUT_DIR, kept between runs for its images, and
# its run-time state in a short folder of its own (podman wants that path short), kept too, so
# that a run killed before its clean-up leaves a container the next run can remove.
run_state=/run/sunny-systemd-test.$(md5sum <<<"$out" | cut -c1-8)
mkdir -p "$run_state/run" "$run_state/tmp"
podman=(podman --runtime runc --root "$out/storage" --runroot "$run_state/run"
  --tmpdir "$run_state/tmp" --events-backend none)
exec 9>"$out/lock"
flock -w 600 9 || fail "another run has held $out/lock for 10 minutes"
pm rm --all --force --time 0 >/dev/null 2>&1 || true
container=sunny-systemd-test-$$-$RANDOM
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# The base, then systemd, curl and the package's dependencies over it: podman's layer cache
# keeps that layer until the list changes, and an image the list no longer names goes.
pm image exists docker.io/library/debian:12 || import_debian_base "$base_tar"
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -E 's/^ +//; s/[ (].*//' | sort | paste -sd' ')
cat >"$out/Containerfile" <<EOF
FROM docker.io/library/debian:12
RUN apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \\
    systemd systemd-sysv curl $depends && rm -rf /var/lib/apt/lists/*
CMD ["/sbin/init"]
EOF
with_mirror_retries "$out/build.log" pm build --pull=never --isolation=chroot -t "$image" "$out" ||
  fail "podman build of the systemd image failed: $(tail -30 "$out/build.log")"
pm image prune --force >/dev/null

# Booted with systemd. The unit's sandbox needs mount namespaces, hence CAP_SYS_ADMIN.
pm run -d --name "$container" --systemd=always --network none --cap-add SYS_ADMIN \
  --ulimit nofile=20000:20000 --ulimit nproc=1000:1000 "$image" >/dev/null
for ((tries = 0; tries < 300; tries++)); do
  boot=$(in_container systemctl is-system-running 2>&1) && break
  [[ $boot != degraded ]] || break
  sleep 0.2
done
[[ $boot == running || $boot == degraded ]] || fail "systemd did not boot in 60 s: $boot"

# The package installs the unit neither enabled nor started. It is enabled here, as the README
# has it, so that systemd keeps the unit loaded, and its exit status, after a stop.
pm cp "$deb" "$container:/tmp/sunny.deb"
in_container env DEBIAN_FRONTEND=noninteractive apt-get install -y /tmp/sunny.deb \
  >"$out/install.log" 2>&1 || fail "the package did not install: $(cat "$out/install.log")"
[[ $(in_container systemctl is-enabled sunny) == disabled ]] || fail "the package enabled the unit"
! in_container systemctl is-active --quiet sunny || fail "the package started the service"
in_container systemctl enable --quiet sunny

# Started with the packaged settings, the service answers; then a front end put in its state
# folder is served, as the service user, with the unit's sandbox in force.
front_end="served by sunny under systemd"
in_container systemctl start sunny
addr=$(named_addr "$source/packaging/sunny.default")
for ((tries = 0; tries < 150; tries++)); do
  in_container curl -s -o /dev/null --max-time 2 "$(url_of "$addr")" && break
  sleep 0.2
done
in_container sh -c "echo \"$front_end\" >/var/lib/sunny/frontend/dist/index.html"
await_serving "$addr" && got_settings "$source/packaging/sunny.default" ||
  fail "with the packaged settings: $reason"
pid=$(in_container systemctl show -p MainPID --value sunny)
status=$(in_container grep -E '^(Uid|CapEff|NoNewPrivs|Seccomp):' "/proc/$pid/status" | tr -s '\t' ' ')
grep -Eq '^Uid: 0 ' <<<"$status" && fail "the service runs as root"
grep -qx 'CapEff: 0000000000000400' <<<"$status" ||
  fail "the service holds other capabilities than CAP_NET_BIND_SERVICE: $status"
grep -qx 'NoNewPrivs: 1' <<<"$status" && grep -qx 'Seccomp: 2' <<<"$status" ||
  fail "the service runs without NoNewPrivileges or its system call filter: $status"
[[ $(in_container stat -Lc %u /var/lib/sunny/sunny.db) == "$(awk '/^Uid:/ {print $2}' <<<"$status")" ]] ||
  fail "the database is not in the state folder, owned by the service user"
echo "installed, started: served as the service user at $addr with the packaged settings"

count=$(find "$blocks" -name '*.origin' | wc -l)
for ((n = 1; n <= count; n++)); do
  block=$blocks/$n
  applies "$block" || fail "the settings of $(cat "$block.origin") (address '$(named_addr "$block")'): $reason"
  echo "restarted with the settings of $(cat "$block.origin"): served at '$(named_addr "$block")'"
done

# Stopped, the server ends in order: status 0, not a signal, within the stop time-out.
in_container systemctl stop sunny
stopped=$(unit_show ActiveState Result ExecMainCode ExecMainStatus)
[[ $stopped == "ActiveState=inactive ExecMainCode=1 ExecMainStatus=0 Result=success" ]] ||
  fail "systemctl stop sunny did not end the server with status 0: $stopped"
echo "stopped with status 0"

# The controls: systemd keeps a comment on a value's line in the value, so that settings as the
# README once showed them cannot serve, or give the server another value than they seem to.
printf '%s\n' "$settings_marker" 'SUNNY_HTTP_ADDR=0.0.0.0:80   # host:port' >"$out/commented-addr"
! applies "$out/commented-addr" || fail "settings with a comment after the address served"
# The server's line is looked for in the whole journal, for up to 30 s: a line of a process
# that ended at once can reach it late, and without its unit's name.
for ((tries = 0; tries < 150; tries++)); do
  journal | grep -qF 'addr="http://0.0.0.0:80   # host:port"' && break
  sleep 0.2
done
journal | grep -qF 'addr="http://0.0.0.0:80   # host:port"' ||
  fail "the commented address did not reach the server as systemd read it: $reason; $(journal -u sunny | tail -5)"
echo "a comment after the address stops the service: $reason"
printf '%s\n' "$settings_marker" 'SUNNY_ENV=production   # plain error line' >"$out/commented-env"
! applies "$out/commented-env" || fail "a comment after SUNNY_ENV went unseen"
[[ $reason == *"it got: "*"'SUNNY_ENV=production   # plain error line'"* ]] ||
  fail "settings with a comment after SUNNY_ENV failed for another reason: $reason"
echo "a comment after SUNNY_ENV reaches the server: $reason"
