#!/usr/bin/env bash
# The container image builds and serves: a Debian 12 base made with mmdebstrap stands in for
# the Containerfile's base images (no registry is used), podman builds the Containerfile and
# the README's derived image, and the derived image's sunny is run inside the image's root
# file system, as the image's user, in its working directory, in network and PID namespaces
# of its own, where it must serve the front end and stop with status 0 on its stop signal.
# podman cannot start containers on a host whose cgroups it does not support, so the run
# uses the mounted image rather than a container. Its io_uring calls get the answer of
# podman's default seccomp profile, under which sunny serves with epoll.
#   container_test.sh SOURCE_DIR OUT_DIR
# Needs root, podman, mmdebstrap, curl, strace and a Debian mirror; exits 77 without the tools.
set -euo pipefail
export LC_ALL=C
source "$(dirname "$0")/test_common.sh"

# podman with storage of its own below OUT_DIR, so that nothing outlives the build tree, and
# its run-time state in a short-lived folder (podman wants that path short).
pm() {
  podman --root "$out/storage" --runroot "$runroot" --tmpdir "$out/tmp" \
    --events-backend none "$@"
}

cleanup() {
  pm image unmount --all >/dev/null 2>&1 || true
  pm rmi --all --force >/dev/null 2>&1 || true
  rm -rf "$out/storage" "$out/tmp" "$out/layer" "$out/rootfs" "$runroot"
}

# with_mirror_retries LOG COMMAND...: runs COMMAND, its output in LOG. A run that fails on a
# download from the Debian mirror (unreachable, or caught in the middle of a sync) says
# nothing about sunny, so it is tried again, three times in all.
with_mirror_retries() {
  local log=$1 try
  shift
  for try in 1 2 3; do
    "$@" >"$log" 2>&1 && return 0
    grep -qE 'Failed to fetch|Some index files failed to download|Hash Sum mismatch|Mirror sync in progress|Temporary failure resolving|Could not connect to|Unable to connect to' \
      "$log" || return 1
    echo "a download from the Debian mirror failed (try $try of 3): $(grep -m1 -E 'Failed|Hash Sum|Temporary|connect' "$log")" >&2
    sleep $((try * 10))
  done
  return 1
}

# Tags a minimal Debian 12 as both base images of the Containerfile.
make_base() {
  with_mirror_retries "$out/mmdebstrap.log" \
    mmdebstrap --quiet --variant=minbase --mode=root bookworm "$out/debian-12.tar" ||
    fail "mmdebstrap failed: $(tail -20 "$out/mmdebstrap.log")"
  pm import --quiet "$out/debian-12.tar" docker.io/library/debian:12 >/dev/null
  pm tag docker.io/library/debian:12 docker.io/library/debian:12-slim
  rm "$out/debian-12.tar"
}

# build_image TAG CONTEXT FILE: podman build with nothing pulled, its output in OUT_DIR.
build_image() {
  with_mirror_retries "$out/build-$1.log" pm build --quiet --isolation=chroot --pull=never \
    --build-arg "CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}" \
    -t "$1" -f "$3" "$2" ||
    fail "podman build of $1 failed: $(tail -30 "$out/build-$1.log")"
}

# A small front end, and the README's derived image over it.
build_app_image() {
  local app=$out/app
  rm -rf "$app"
  mkdir -p "$app/dist/docs"
  echo '<!doctype html><title>app</title>' >"$app/dist/index.html"
  echo '<!doctype html><title>docs</title>' >"$app/dist/docs/index.html"
  chmod -R a+rX "$app/dist"
  readme_block "Derived image" "$source/README.md" >"$app/Containerfile"
  [[ -s "$app/Containerfile" ]] || fail "the README has no derived image"
  build_image my-app "$app" "$app/Containerfile"
}

# inspect IMAGE FIELD: one field of the image's configuration.
inspect() { pm image inspect --format "{{.Config.$2}}" "$1"; }

# The error number that podman's default seccomp profile gives io_uring's calls: the one of
# its default action, as it allows none of them.
io_uring_errno() {
  local profile
  profile=$(pm info --format '{{.Host.Security.SECCOMPProfilePath}}')
  [[ -r "$profile" ]] || fail "podman names no seccomp profile it reads: '$profile'"
  ! grep -q '"io_uring_' "$profile" || fail "podman's seccomp profile $profile allows io_uring"
  grep -q '"defaultAction": *"SCMP_ACT_ERRNO"' "$profile" ||
    fail "podman's seccomp profile $profile does not refuse what it does not list with an error"
  sed -n 's/^[[:space:]]*"defaultErrnoRet": *\([0-9]*\).*/\1/p' "$profile" | grep . ||
    fail "podman's seccomp profile $profile has no default error number"
}

# Runs the image's entry point in its mounted root as its user and working directory, in
# namespaces of its own, its io_uring calls failing as in a container that podman runs; it
# must answer / and /docs/ with epoll and stop with status 0 on SIGTERM.
serve_from_image() {
  local root user workdir entrypoint
  root=$(pm image mount my-app)
  user=$(inspect my-app User)
  workdir=$(inspect my-app WorkingDir)
  entrypoint=$(pm image inspect --format '{{index .Config.Entrypoint 0}}' my-app)
  [[ $user =~ ^([1-9][0-9]*):([1-9][0-9]*)$ ]] ||
    fail "the image's user is not an unprivileged uid:gid: '$user'"
  local uid=${BASH_REMATCH[1]} gid=${BASH_REMATCH[2]} stop_signal
  stop_signal=$(inspect my-app StopSignal)
  [[ $stop_signal == SIGTERM ]] || fail "the image stops with '$stop_signal', not SIGTERM"
  [[ -x "$root$entrypoint" ]] || fail "the image has no $entrypoint"
  local errno
  errno=$(io_uring_errno)
  unshare --net --mount "$0" "$source" "$out" in-namespace "$root" "$uid" "$gid" "$workdir" \
    "$entrypoint" "$errno"
}

# The part of serve_from_image inside the new network and mount namespaces. The mounted image
# is read-only: as a container runtime does, a writable layer goes over it, gone with the
# namespace.
serve_in_namespace() {
  local image=$1 uid=$2 gid=$3 workdir=$4 entrypoint=$5 errno=$6 root=$out/rootfs
  rm -rf "$out/layer" "$root"
  mkdir -p "$out/layer/upper" "$out/layer/work" "$root"
  mount -t overlay overlay \
    -o "lowerdir=$image,upperdir=$out/layer/upper,workdir=$out/layer/work" "$root"
  ip link set lo up
  local calls=io_uring_setup,io_uring_enter,io_uring_register
  strace -f -qq --seccomp-bpf -o "$out/io_uring.trace" -e "trace=$calls" \
    -e "inject=$calls:error=$errno" \
    unshare --pid --fork --kill-child --root="$root" --wd="$workdir" --setgid "$gid" \
    --setuid "$uid" "$entrypoint" -httpAddr 127.0.0.1:8080 \
    </dev/null >/dev/null 2>"$out/sunny.log" &
  tracer=$!
  # Killing unshare kills sunny; strace then ends.
  trap 'kill -KILL $(cat "/proc/$tracer/task/$tracer/children" 2>/dev/null) 2>/dev/null || true' EXIT
  local outer pid tries body
  for ((tries = 0; tries < 300; tries++)); do
    body=$(curl -sf http://127.0.0.1:8080/ 2>/dev/null) && break
    sleep 0.1
  done
  [[ $body == *'<title>app</title>'* ]] ||
    fail "no front end at / after 30 s: '$body'; log: $(cat "$out/sunny.log")"
  body=$(curl -sf http://127.0.0.1:8080/docs/) || true
  [[ $body == *'<title>docs</title>'* ]] || fail "no front end at /docs/: '$body'"
  outer=$(</proc/$tracer/task/$tracer/children)
  pid=$(</proc/${outer%% *}/task/${outer%% *}/children)
  pid=${pid%% *}
  [[ $(awk '/^Uid:/ { print $2 }' "/proc/$pid/status") == "$uid" ]] ||
    fail "sunny does not run as $uid"
  [[ $(readlink "/proc/$pid/cwd") == "$root$workdir" ]] || fail "sunny does not run in $workdir"
  [[ -s "$root$workdir/sunny.db" ]] || fail "no database in $workdir"
  check_serves_with_epoll "$pid"
  kill -TERM "$pid"
  local status=0
  wait "$tracer" || status=$?
  [[ $status -eq 0 ]] ||
    fail "sunny ended with status $status on SIGTERM; log: $(cat "$out/sunny.log")"
  echo "the image's sunny served / and /docs/ with epoll as $uid:$gid in $workdir and stopped on SIGTERM"
}

source=$(realpath "$1")
out=$2
if [[ ${3:-} == in-namespace ]]; then
  shift 3
  serve_in_namespace "$@"
  exit
fi
require_root_and_tools "for podman's chroot builds and the namespaces" \
  podman mmdebstrap unshare ip curl strace
mkdir -p "$out"
out=$(realpath "$out")
runroot=$(mktemp -d /tmp/sunny-podman.XXXXXX)
trap cleanup EXIT
cleanup
mkdir -p "$out/tmp" "$runroot"
make_base
build_image sunny "$source" "$source/Containerfile"
build_app_image
serve_from_image
