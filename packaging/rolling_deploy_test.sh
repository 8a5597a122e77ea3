#!/usr/bin/env bash
# A rolling deploy behind HAProxy loses no request: three sunny instances behind haproxy, run
# with the HAProxy recipe of docs/scaling.md word for word, carry steady load from wrk while its
# deploy-one script, word for word, drains, restarts and restores each one in turn. Every
# request must succeed, and none may have been sent to an instance while it restarted.
#   rolling_deploy_test.sh SUNNY_BINARY docs/scaling.md
# Runs in a network namespace of its own, so that port 80 is free and every packet stays on
# its loopback. Needs root (for the namespace), haproxy, socat, curl and wrk; exits 77 without
# them.
set -euo pipefail
export LC_ALL=C
source "$(dirname "$0")/test_common.sh"

# "name field" for every row of HAProxy's statistics, from its stats socket.
haproxy_stat() {
  echo "show stat" | socat stdio "unix-connect:$run/admin.sock" 2>/dev/null |
    awk -F, -v field="$1" '$1 == "sunny" || $1 == "www" { print $2, $field }'
}

# The requests HAProxy has received (for the frontend www) or that the instance $1 has
# answered with 2xx so far.
requests_of() {
  if [[ $1 == www ]]; then
    haproxy_stat 49 | awk '$1 == "FRONTEND" { print $2 }'
  else
    haproxy_stat 41 | awk -v name="$1" '$1 == name { print $2 }'
  fi
}

# HAProxy's counters of the instance $1 that move when a request is sent to it: sessions,
# then those that move only when one fails on it: connection errors, response errors,
# retries and redispatches away from it.
counters_of() {
  echo "show stat" | socat stdio "unix-connect:$run/admin.sock" 2>/dev/null |
    awk -F, -v name="$1" '$1 == "sunny" && $2 == name { print $8, $14, $15, $16, $17 }'
}

# Fails if the counters of the instance $1 from field $2 on have moved since its restart
# began (saved in $run/$1.stopping): from 1 on, a request was sent to it; from 2 on, one
# failed on it.
check_unmoved_since_stop() {
  local before now
  before=$(cut -d' ' -f"$2"- "$run/$1.stopping")
  now=$(counters_of "$1" | cut -d' ' -f"$2"-)
  [[ -n $before && "$now" == "$before" ]] ||
    fail "HAProxy sent requests to $1 during its restart or saw them fail there: its" \
      "sessions, connection errors, response errors, retries and redispatches went from" \
      "$(cat "$run/$1.stopping") to $(counters_of "$1") (from field $2 on)
haproxy: $(cat "$run/haproxy.log")"
}

# Runs the command $@ every 0.1 s until it succeeds, for up to 30 s; returns 1 if it never did.
within_30s() {
  local tries
  for ((tries = 0; tries < 300; tries++)); do
    "$@" && return
    sleep 0.1
  done
  return 1
}

# Whether the instance at address $1 itself answers / with 200.
answers() {
  [[ "$(curl -s -o /dev/null -m 2 -w '%{http_code}' "http://$1/")" == 200 ]]
}

# Whether HAProxy shows the instance $1 UP.
is_up() {
  [[ "$(haproxy_stat 18 | awk -v name="$1" '$1 == name { print $2 }')" == UP ]]
}

# Whether HAProxy has counted at least $2 such requests for $1.
has_requests() {
  local count
  count=$(requests_of "$1")
  ((${count:-0} >= $2))
}

await_answer() {
  within_30s answers "$1" || fail "the instance at $1 does not answer after 30 s"
}

await_up() {
  within_30s is_up "$1" || fail "HAProxy does not see $1 UP after 30 s: $(haproxy_stat 18 | tr '\n' ' ')
haproxy: $(cat "$run/haproxy.log")
$1: $(cat "$run/$1.log")"
}

await_requests() {
  within_30s has_requests "$1" "$2" ||
    fail "$1 has had $(requests_of "$1") requests after 30 s, not $2"
}

# Starts instance $1 at address $2 in its own working directory, under a watcher subshell in
# the background: its pid goes to $run/$1.pid and, once it has ended, the watcher writes its
# exit status to $run/$1.status.
start_instance() {
  rm -f "$run/$1.pid" "$run/$1.status" "$run/$1.watcher"
  (
    echo "$BASHPID" >"$run/$1.watcher"
    cd "$run/$1"
    "$binary" -httpAddr "$2" 2>>"$run/$1.log" &
    echo $! >"$run/$1.pid"
    status=0
    wait $! || status=$?
    echo $status >"$run/$1.status"
  ) </dev/null >/dev/null 2>&1 &
  await_file "$run/$1.pid"
}

# Waits up to 30 s until the file $1 exists and is not empty.
await_file() {
  within_30s test -s "$1" || fail "no $1 after 30 s"
}

# The restart command of the deploy for instance $1 at address $2: SIGTERM, wait for the end,
# which must be status 0, and start again. Drained, the instance is sent no request from the
# signal until its end; its counters at the signal stay in $run/$1.stopping for later checks.
restart_instance() {
  counters_of "$1" >"$run/$1.stopping"
  kill -TERM "$(cat "$run/$1.pid")"
  await_file "$run/$1.status"
  [[ $(cat "$run/$1.status") -eq 0 ]] ||
    fail "$1 ended with status $(cat "$run/$1.status") after SIGTERM"
  check_unmoved_since_stop "$1" 1
  start_instance "$1" "$2"
}

# Every process the test started (haproxy, wrk, the instances and their watchers) is ended at
# exit; watchers first, so that none writes into the folder being removed.
proxy=""
load=""
cleanup() {
  local p
  for p in $proxy $load $(cat "$run"/*.watcher "$run"/*.pid 2>/dev/null); do
    { kill -KILL "$p" && wait "$p"; } 2>/dev/null || true
  done
  rm -rf "$run"
}

deploy_in_namespace() {
  ip link set lo up
  run=$(mktemp -d)
  trap cleanup EXIT

  # The stats socket is this test's; the rest is the recipe as docs/scaling.md shows it.
  {
    printf 'global\n    stats socket %s level admin\n\n' "$run/admin.sock"
    readme_block "HAProxy recipe" "$recipe_page"
  } >"$run/haproxy.cfg"
  readme_block "Rolling deploy" "$recipe_page" >"$run/deploy-one"
  [[ -s "$run/deploy-one" ]] || fail "$recipe_page has no deploy-one script"
  local -a names=() addrs=()
  while read -r name addr; do
    names+=("$name")
    addrs+=("$addr")
  done < <(awk '$1 == "server" { print $2, $3 }' "$run/haproxy.cfg")
  [[ ${#names[@]} -eq 3 ]] || fail "the recipe of $recipe_page names ${#names[@]} instances, not 3"
  haproxy -c -q -f "$run/haproxy.cfg" || fail "haproxy rejects the recipe of $recipe_page"

  local i
  for i in "${!names[@]}"; do
    mkdir -p "$run/${names[i]}/frontend/dist"
    echo "served by ${names[i]}" >"$run/${names[i]}/frontend/dist/index.html"
    start_instance "${names[i]}" "${addrs[i]}"
  done
  # HAProxy takes every instance for UP until its first check, so each must listen before
  # HAProxy starts: one that starts late on a busy machine would refuse the first requests.
  for i in "${!names[@]}"; do await_answer "${addrs[i]}"; done
  haproxy -db -f "$run/haproxy.cfg" >"$run/haproxy.log" 2>&1 &
  proxy=$!
  for i in "${!names[@]}"; do await_up "${names[i]}"; done

  # Steady load until the deploy is over; 60 s is the upper bound.
  cat >"$run/report.lua" <<'EOF'
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("requests=%d connect=%d read=%d write=%d status=%d timeout=%d\n",
    summary.requests, e.connect, e.read, e.write, e.status, e.timeout))
end
EOF
  wrk -t2 -c32 -d60s -s "$run/report.lua" http://127.0.0.1:80/ >"$run/wrk.out" 2>&1 &
  load=$!

  # The deploy, once the load flows: deploy-one for each instance in turn, its restart command
  # this script's restart_instance. Before the next one, the restarted instance takes its share
  # of the load again.
  local started=$SECONDS
  await_requests www "$(($(requests_of www) + 5000))"
  for i in "${!names[@]}"; do
    HAPROXY_SOCKET="$run/admin.sock" sh "$run/deploy-one" "sunny/${names[i]}" \
      "http://${addrs[i]}/" "$0" "$binary" "$recipe_page" restart "$run" "${names[i]}" "${addrs[i]}" ||
      fail "deploy-one failed for ${names[i]}: $(haproxy_stat 18 | tr '\n' ' ')
${names[i]}: $(cat "$run/${names[i]}.log")"
    # Nor has one failed on it since: none was sent to it before its successor listened.
    check_unmoved_since_stop "${names[i]}" 2
    await_requests "${names[i]}" "$(($(requests_of "${names[i]}") + 3000))"
  done
  ((SECONDS - started < 50)) || fail "the deploy took $((SECONDS - started)) s, too long for wrk's 60 s"
  kill -INT "$load"
  wait "$load" || fail "wrk failed: $(cat "$run/wrk.out")"
  load=""

  # wrk's own counters: requests, socket errors (connect, read, write, timeout) and answers
  # other than 2xx or 3xx (status).
  local report
  report=$(grep '^requests=' "$run/wrk.out") || fail "wrk gave no report: $(cat "$run/wrk.out")"
  local retried redispatched
  retried=$(haproxy_stat 16 | awk '$1 == "BACKEND" { print $2 }')
  redispatched=$(haproxy_stat 17 | awk '$1 == "BACKEND" { print $2 }')
  echo "rolling deploy through HAProxy (wrk -t2 -c32, 3 instances restarted in turn): $report" \
    "(HAProxy retried $retried and redispatched $redispatched)"
  [[ "$report" =~ ^requests=([0-9]+)\ connect=0\ read=0\ write=0\ status=0\ timeout=0$ ]] ||
    fail "requests failed during the deploy: $report
$(cat "$run/wrk.out")
haproxy: $(cat "$run/haproxy.log")"
  ((BASH_REMATCH[1] > 0)) || fail "no request was made"
  # Retries elsewhere are HAProxy's to make; an instance that ended outside its restart is not.
  for i in "${!names[@]}"; do
    [[ ! -e "$run/${names[i]}.status" ]] ||
      fail "${names[i]} ended with status $(cat "$run/${names[i]}.status") during the deploy"
  done
}

binary=$(realpath "$1")
recipe_page=$2
require_root_and_tools "to make a network namespace" unshare ip haproxy socat curl wrk
if [[ ${3:-} == in-namespace ]]; then
  deploy_in_namespace
elif [[ ${3:-} == restart ]]; then
  run=$4
  restart_instance "$5" "$6"
else
  unshare --net "$0" "$binary" "$recipe_page" in-namespace
fi
