# Sourced by the container tests: the minimal Debian 12 their images start from, made with
# mmdebstrap from the Debian mirror (no registry is used) and kept as a tar file, so that only
# the first run on a machine waits for it. Delete the tar file to make it afresh.
# The caller defines pm (its podman) and fail.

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

# make_debian_base TAR: makes the tar file TAR unless it is there. Tests that run at once take
# turns under a lock, and the file appears whole or not at all.
make_debian_base() {
  local tar=$1
  mkdir -p "$(dirname "$tar")"
  (
    flock 9
    [[ -s $tar ]] && exit 0
    with_mirror_retries "$tar.log" \
      mmdebstrap --quiet --variant=minbase --mode=root --format=tar bookworm "$tar.part" ||
      fail "mmdebstrap failed: $(tail -20 "$tar.log")"
    mv "$tar.part" "$tar"
  ) 9>"$tar.lock"
}

# import_debian_base TAR: pm's storage has the base, from TAR (made when missing), tagged as
# both base images of the Containerfile.
import_debian_base() {
  make_debian_base "$1"
  pm import --quiet "$1" docker.io/library/debian:12 >/dev/null
  pm tag docker.io/library/debian:12 docker.io/library/debian:12-slim
}
