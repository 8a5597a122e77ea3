#!/usr/bin/env bash
# The container image and the Kubernetes manifest, run as a user runs them: a Debian 12 base
# made with mmdebstrap stands in for the Containerfile's base images (no registry is used),
# podman builds the Containerfile and the README's derived image, runs them as containers
# (runtime runc) on podman's default seccomp profile, and plays a test copy of
# packaging/kubernetes.yaml with podman kube play; each must serve its front end on a loopback
# port as uid 10001, and stop with status 0 inside its grace period without cutting a
# response in flight.
#   container_test.sh SOURCE_DIR OUT_DIR BASE_TAR
# BASE_TAR is the Debian 12 base (debian_base.sh), made when missing.
# Needs root, podman, runc, catatonit (the pod's pause process), mmdebstrap, curl,
# hardening-check and a Debian mirror; exits 77 without them.
set -euo pipefail
export LC_ALL=C
source "$(dirname "$0")/test_common.sh"
source "$(dirname "$0")/debian_base.sh"
# shellcheck source=../tests/support/loopback_server.sh
source "$(dirname "$0")/../tests/support/loopback_server.sh"  # free_port

# pm ARG...: the test's podman.
pm() { "${podman[@]}" "$@"; }

cleanup() {
  [[ ! -f $out/kube.yaml ]] || CONTAINERS_CONF=$out/containers.conf pm kube down "$out/kube.yaml" >/dev/null 2>&1 || true
  pm rm --all --force --time 0 >/dev/null 2>&1 || true
  pm image unmount --all >/dev/null 2>&1 || true
  pm rmi --all --force >/dev/null 2>&1 || true
  rm -rf "$out/storage" "$out/tmp" "$runroot"
}

# build_image TAG CONTEXT FILE: podman build with nothing pulled, its output in OUT_DIR.
build_image() {
  with_mirror_retries "$out/build-$1.log" pm build --quiet --isolation=chroot --pull=never \
    --build-arg "CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}" \
    -t "$1" -f "$3" "$2" ||
    fail "podman build of $1 failed: $(tail -30 "$out/build-$1.log")"
}

# The image's sunny carries Debian's hardening.
check_image_hardened() {
  local root
  root=$(pm image mount sunny)
  check_hardened "$root/usr/local/bin/sunny"
  pm image unmount sunny >/dev/null
}

# A small front end as a build that ran under umask 077 leaves it (files 0600, folders 0700),
# with a file large enough to be in flight at a stop, and the README's derived image over it.
build_app_image() {
  app=$out/app
  rm -rf "$app"
  mkdir -p "$app/dist/docs"
  echo '<!doctype html><title>app</title>' >"$app/dist/index.html"
  echo '<!doctype html><title>docs</title>' >"$app/dist/docs/index.html"
  head -c $((4 << 20)) /dev/zero >"$app/dist/large.bin"
  chmod -R go-rwx "$app/dist"
  readme_block "Derived image" "$source/README.md" >"$app/Containerfile"
  [[ -s "$app/Containerfile" ]] || fail "the README has no derived image"
  build_image my-app "$app" "$app/Containerfile"
}

# Every podman run and docker run command of the README and docs/ leaves the drain its full time.
check_readme_run_commands() {
  local short
  short=$(grep -E '(podman|docker) run ' "$source/README.md" "$source"/docs/*.md |
    grep -v -e '--stop-timeout 15') || true
  [[ -z $short ]] || fail "run commands without --stop-timeout 15: $short"
}

# await_page URL TITLE: URL answers with TITLE within 30 s.
await_page() {
  local tries body=""
  for ((tries = 0; tries < 300; tries++)); do
    body=$(curl -sf --max-time 2 "$1" 2>/dev/null) && break
    sleep 0.1
  done
  [[ $body == *"<title>$2</title>"* ]] || fail "no '$2' page at $1 after 30 s: '$body'"
}

# check_serves PORT: the front end answers at / and /docs/, and the large file whole.
check_serves() {
  await_page "http://127.0.0.1:$1/" app
  await_page "http://127.0.0.1:$1/docs/" docs
  [[ $(curl -sf --max-time 10 "http://127.0.0.1:$1/large.bin" | wc -c) -eq $((4 << 20)) ]] ||
    fail "the large file did not come whole from port $1"
}

# server_pid CONTAINER: the host's id of the container's process 1, sunny, which runs as uid
# 10001.
server_pid() {
  local pid
  pid=$(pm inspect --format '{{.State.Pid}}' "$1")
  [[ $pid -gt 0 && $(awk '/^Uid:/ { print $2 }' "/proc/$pid/status") == 10001 ]] ||
    fail "the server of $1 does not run as uid 10001"
  echo "$pid"
}

# stop_during_download PORT CONTAINER [OPTION...]: starts a download of the large file at
# 2 MB/s (about two seconds), stops CONTAINER with podman stop OPTION... once bytes have come,
# and checks that the download ended whole and the stop gave no SIGKILL within 15 s.
stop_during_download() {
  local port=$1 got=$out/download tries status=0
  shift
  rm -f "$got"
  curl -sf --limit-rate 2M --max-time 30 -o "$got" "http://127.0.0.1:$port/large.bin" &
  local client=$!
  for ((tries = 0; tries < 100; tries++)); do
    [[ ! -s $got ]] || break
    sleep 0.1
  done
  [[ -s $got ]] || fail "the download from port $port did not start"
  local started=$SECONDS
  timeout 20 "${podman[@]}" stop "$@" >"$out/stop.log" 2>&1 ||
    fail "podman stop $* failed: $(cat "$out/stop.log")"
  ((SECONDS - started < 15)) || fail "the stop took $((SECONDS - started)) s"
  ! grep -q SIGKILL "$out/stop.log" || fail "the stop ended in SIGKILL: $(cat "$out/stop.log")"
  wait "$client" || status=$?
  [[ $status -eq 0 && $(wc -c <"$got") -eq $((4 << 20)) ]] ||
    fail "the download in flight at the stop ended with curl status $status after $(wc -c <"$got") bytes"
}

# run_container NAME PORT OPTION...: starts the container NAME as the README does, with the
# explicit limits this kind of host needs, its port published on loopback only.
run_container() {
  local name=$1 port=$2
  shift 2
  pm run -d --name "$name" --ulimit nofile=20000:20000 --ulimit nproc=1000:1000 \
    --stop-timeout 15 -p "127.0.0.1:$port:8080" "$@" >/dev/null
}

# check_exit CONTAINER: it ended with status 0.
check_exit() {
  local code
  code=$(pm inspect --format '{{.State.ExitCode}}' "$1")
  [[ $code == 0 ]] || fail "$1 ended with status $code; log: $(pm logs "$1" 2>&1 | tail -5)"
}

# The derived image, and the base image with the front end mounted.
run_containers() {
  local port
  port=$(free_port)
  run_container sunny-pkgtest-default "$port" my-app
  [[ $(pm inspect --format '{{.Config.StopTimeout}}' sunny-pkgtest-default) == 15 ]] ||
    fail "--stop-timeout 15 did not set the container's stop time-out"
  check_serves "$port"
  server_pid sunny-pkgtest-default >/dev/null
  stop_during_download "$port" sunny-pkgtest-default
  check_exit sunny-pkgtest-default
  echo "the derived image served and stopped with status 0"

  # A mounted front end is read as uid 10001, so it must be readable for others.
  local mounted=$out/mounted
  rm -rf "$mounted"
  cp -r "$app/dist" "$mounted"
  chmod -R a+rX "$mounted"
  port=$(free_port)
  run_container sunny-pkgtest-mounted "$port" \
    -v "$mounted:/var/lib/sunny/frontend/dist:ro,Z" sunny
  check_serves "$port"
  server_pid sunny-pkgtest-mounted >/dev/null
  stop_during_download "$port" sunny-pkgtest-mounted
  check_exit sunny-pkgtest-mounted
  echo "the base image served a mounted front end and stopped with status 0"
}

# A test copy of the manifest: a name of its own, the derived image, one replica, its port
# published on a free loopback port (podman publishes a containerPort on every address of the
# host, so that the cluster's three replicas would take one port three times).
kube_copy() {
  local manifest=$source/packaging/kubernetes.yaml
  grep -q '^  name: sunny$' "$manifest" && grep -q '^  replicas: 3$' "$manifest" && grep -q 'image: registry.example.org/my-app:1.0' "$manifest" &&
    grep -q '^              containerPort: 8080$' "$manifest" ||
    fail "the manifest no longer has the lines its test copy changes"
  sed -e 's/^  name: sunny$/  name: sunny-pkgtest/' -e 's/^  replicas: 3$/  replicas: 1/' \
    -e 's|image: registry.example.org/my-app:1.0|image: localhost/my-app|' \
    -e "s/^              containerPort: 8080$/&\n              hostIP: 127.0.0.1\n              hostPort: $1/" \
    "$manifest" >"$out/kube.yaml"
}

# The manifest's pod, played by podman: it serves, as uid 10001 with no capabilities on a
# read-only root with the database on its volume; its liveness check passes; stopping sunny's
# container lets a download in flight end whole, and podman kube down takes the rest away.
play_manifest() {
  local probes
  probes=$(grep -E '^          (readiness|liveness)Probe:' "$source/packaging/kubernetes.yaml")
  [[ $probes == *readinessProbe:*livenessProbe:* ]] ||
    fail "the manifest lacks a readiness or a liveness probe: $probes"
  printf '%s\n' '[containers]' 'default_ulimits = ["nofile=20000:20000", "nproc=1000:1000"]' \
    '[engine]' 'runtime = "runc"' >"$out/containers.conf"
  export CONTAINERS_CONF=$out/containers.conf
  local port
  port=$(free_port)
  kube_copy "$port"
  pm kube play "$out/kube.yaml" >"$out/kube-play.log" 2>&1 ||
    fail "podman kube play failed: $(cat "$out/kube-play.log")"
  check_serves "$port"
  local container=sunny-pkgtest-pod-0-sunny pid
  pid=$(server_pid "$container")
  [[ $(pm inspect --format '{{.HostConfig.ReadonlyRootfs}} {{.EffectiveCaps}}' "$container") == 'true []' ]] ||
    fail "the pod's root is writable or it holds capabilities"
  [[ -s /proc/$pid/root/var/lib/sunny/data/sunny.db ]] || fail "no database on the pod's volume"
  pm healthcheck run "$container" >"$out/liveness.log" 2>&1 ||
    fail "the liveness probe failed: $(cat "$out/liveness.log")"
  stop_during_download "$port" "$container" --time 15
  check_exit "$container"
  local started=$SECONDS
  timeout 30 "${podman[@]}" kube down "$out/kube.yaml" >"$out/kube-down.log" 2>&1 ||
    fail "podman kube down failed: $(cat "$out/kube-down.log")"
  ((SECONDS - started < 15)) || fail "podman kube down took $((SECONDS - started)) s"
  [[ -z $(pm pod ps -q) && -z $(pm ps -aq --filter name=sunny-pkgtest-pod) ]] ||
    fail "podman kube down left the pod or its containers"
  rm "$out/kube.yaml"
  echo "the manifest's pod served as uid 10001 on a read-only root, passed its liveness probe and stopped with status 0"
}

source=$(realpath "$1")
out=$2
base_tar=$3
require_root_and_tools "for podman's chroot builds and its containers" \
  podman runc catatonit mmdebstrap flock curl ss hardening-check
mkdir -p "$out"
out=$(realpath "$out")
runroot=$(mktemp -d /tmp/sunny-podman.XXXXXX)
# podman on runc with storage of its own below OUT_DIR, so that nothing outlives the build
# tree, and its run-time state in a short-lived folder (podman wants that path short).
podman=(podman --runtime runc --root "$out/storage" --runroot "$runroot" --tmpdir "$out/tmp"
  --events-backend none)
trap cleanup EXIT
cleanup
mkdir -p "$out/tmp" "$runroot"
check_readme_run_commands
import_debian_base "$base_tar"
build_image sunny "$source" "$source/Containerfile"
check_image_hardened
build_app_image
run_containers
play_manifest
