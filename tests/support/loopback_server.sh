# Shell helpers of the process-level tests: a server started on a port of 127.0.0.1 that is
# provably its own. Source this file; it only defines functions.

# port_open PORT: true iff something accepts connections on 127.0.0.1:PORT.
port_open() {
  (: <>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# listens_on PID PORT: true iff the process PID holds a TCP socket listening on PORT (IPv4 or
# IPv6): a listener of the port in the kernel's tables whose inode is one of PID's descriptors.
listens_on() {
  local pid=$1 hex inode fd
  hex=$(printf ':%04X' "$2")
  for inode in $(awk -v port="$hex" '$4 == "0A" && substr($2, length($2) - 4) == port { print $10 }' \
    "/proc/$pid/net/tcp" "/proc/$pid/net/tcp6" 2>/dev/null); do
    for fd in "/proc/$pid/fd"/*; do
      [[ $(readlink "$fd" 2>/dev/null) == "socket:[$inode]" ]] && return 0
    done
  done
  return 1
}

# free_port: prints a port of 127.0.0.1 that nothing accepts on, outside the kernel's
# ephemeral range (above it when it leaves a thousand there, else below), so that no
# client's source port takes it.
free_port() {
  local low high first last port
  read -r low high </proc/sys/net/ipv4/ip_local_port_range
  if ((65535 - high >= 1000)); then first=$((high + 1)) last=65535; else first=1024 last=$((low - 1)); fi
  while :; do
    port=$((first + (RANDOM * 32768 + RANDOM) % (last - first + 1)))
    port_open "$port" || break
  done
  echo "$port"
}

# start_on_free_port LOG LIMIT_S COMMAND...: runs COMMAND... PORT in the background, standard
# error to LOG, for a port of free_port's (COMMAND execs the server, so that its process is
# the server). Returns 0 once that process listens on the port itself and accepts a
# connection there, with `port` and `server_pid` set. A server that ends with status 1 found
# the port taken after it was chosen: it is started again on another port, a few times.
# Otherwise returns 1 with `start_error` saying why; a server that did not listen within
# LIMIT_S seconds is killed.
start_on_free_port() {
  local log=$1 limit_s=$2 tries waited status
  shift 2
  for ((tries = 0; tries < 5; tries++)); do
    port=$(free_port)
    "$@" "$port" 2>"$log" &
    server_pid=$!
    for ((waited = 0; waited < limit_s * 10; waited++)); do
      if listens_on "$server_pid" "$port" && port_open "$port" && kill -0 "$server_pid" 2>/dev/null; then
        return 0
      fi
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$server_pid" 2>/dev/null; then
      start_error="it did not listen on 127.0.0.1:$port within ${limit_s}s (log: $log)"
      kill -KILL "$server_pid"
      wait "$server_pid" 2>/dev/null || true
      server_pid=
      return 1
    fi
    status=0
    wait "$server_pid" || status=$?
    server_pid=
    ((status == 1)) || break
  done
  start_error="it exited with status $status before it accepted connections (log: $log)"
  return 1
}
