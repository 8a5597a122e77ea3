#!/usr/bin/env bash
# Proxy test: the nginx server block of the README, taken from README.md itself so that the
# two cannot drift, runs in front of the real sunny binary on 127.0.0.1. Only the listen
# port, the certificate paths and sunny's port are put in for the test's own; the rest is
# used as written. Checks that a request over TLS gets the file, gzip-compressed when the
# client asks for it, and over HTTP/2 too; and that nginx speaks HTTP/1.1 to sunny (sunny
# answers a file over 2,048 bytes chunked only to HTTP/1.1, which nginx logs) over a
# connection it keeps open after the answer.
#   proxy_test.sh SUNNY README
set -euo pipefail

if (($# != 2)); then
  echo "usage: $0 SUNNY README" >&2
  exit 2
fi
sunny=$(realpath "$1") readme=$(realpath "$2")
for tool in nginx openssl curl gzip ss; do
  if ! command -v "$tool" >/dev/null; then
    echo "FAIL: $tool is not installed; scripts/setup test installs it" >&2
    exit 1
  fi
done
start_limit_s=20

# shellcheck source=../support/loopback_server.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/loopback_server.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/sunny-proxy.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}" ${server_pid:-}; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}" ${server_pid:-}; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

failures=0
fail() {
  echo "FAIL: $1" >&2
  failures=$((failures + 1))
}

# start_or_fail NAME LOG COMMAND...: starts a server as start_on_free_port does, keeps its
# process for the clean-up, and ends the test when it does not start.
start_or_fail() {
  local name=$1 log=$2
  shift 2
  if ! start_on_free_port "$log" "$start_limit_s" "$@"; then
    echo "FAIL: $name: $start_error; its log follows" >&2
    cat "$log" >&2
    exit 1
  fi
  pids+=("$server_pid")
}

# The README's server block: the one fenced block marked nginx.
block=$(awk '/^```nginx$/ { inside = 1; next } /^```$/ { inside = 0 } inside' "$readme")
if [[ -z $block ]]; then
  echo "FAIL: README.md has no nginx block" >&2
  exit 1
fi
# substitute TEXT REPLACEMENT: puts the test's own value for a text the block must hold once.
substitute() {
  if (($(grep -cF -- "$1" <<<"$block") != 1)); then
    echo "FAIL: the README's nginx block should hold '$1' once" >&2
    exit 1
  fi
  block=${block/"$1"/"$2"}
}

# The front end: a script large enough for the proxy to compress, and a page.
site=$work/site
mkdir -p "$site/frontend/dist"
printf '<!doctype html><title>proxied</title><p>through the proxy\n' >"$site/frontend/dist/index.html"
for ((i = 0; i < 200; i++)); do echo "console.log('line $i of the proxied script');"; done \
  >"$site/frontend/dist/app.js"

run_sunny() {
  cd "$site" && exec "$sunny" -httpAddr "127.0.0.1:$1" -db "$work/sunny.db"
}
start_or_fail sunny "$work/sunny.log" run_sunny
sunny_port=$port

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj /CN=localhost -keyout "$work/sunny.key" -out "$work/sunny.crt" 2>"$work/openssl.log"

substitute "listen 443 ssl http2;" "listen 127.0.0.1:@PORT@ ssl http2;"
substitute "/etc/ssl/certs/sunny.crt" "$work/sunny.crt"
substitute "/etc/ssl/private/sunny.key" "$work/sunny.key"
substitute "server 127.0.0.1:8080;" "server 127.0.0.1:$sunny_port;"
# Around the block, what Debian's nginx.conf gives it, with every path in the work folder;
# one process, so that nothing runs under another user.
cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 64; }
http {
    log_format upstream '\$uri \$upstream_http_transfer_encoding';
    access_log $work/upstream.log upstream;
    client_body_temp_path $work/body;
    proxy_temp_path $work/proxy;
    fastcgi_temp_path $work/fastcgi;
    uwsgi_temp_path $work/uwsgi;
    scgi_temp_path $work/scgi;
    include $work/sunny-site.conf;
}
CONF
run_nginx() {
  printf '%s\n' "${block//@PORT@/$1}" >"$work/sunny-site.conf"
  exec nginx -c "$work/nginx.conf" -p "$work" -e "$work/nginx-error.log"
}
start_or_fail nginx "$work/nginx-error.log" run_nginx

url=https://127.0.0.1:$port
fetch() { curl -sSk --max-time 10 "$@"; }

body=$(fetch "$url/")
[[ $body == "$(cat "$site/frontend/dist/index.html")" ]] || fail "/ through the proxy gave: $body"

fetch -H 'Accept-Encoding: gzip' -D "$work/gzip.head" -o "$work/app.js.gz" "$url/app.js"
grep -qi '^content-encoding: gzip' "$work/gzip.head" || fail "app.js asked as gzip came uncompressed"
grep -qi '^content-type: text/javascript' "$work/gzip.head" || fail "app.js lost its type"
if ! gzip -dc "$work/app.js.gz" | cmp -s - "$site/frontend/dist/app.js"; then
  fail "app.js decompressed is not the file"
fi

fetch -D "$work/plain.head" -o "$work/app.js" "$url/app.js"
grep -qi '^content-encoding' "$work/plain.head" && fail "app.js not asked as gzip came compressed"
cmp -s "$work/app.js" "$site/frontend/dist/app.js" || fail "app.js without gzip is not the file"

version=$(fetch --http2 -o /dev/null -w '%{http_version}' "$url/app.js")
[[ $version == 2 ]] || fail "HTTP/2 was not spoken (got HTTP/$version)"

# app.js (about 9 KB) came from sunny chunked each of the three times: the requests were
# HTTP/1.1. nginx logs a request once its answer is out, so the last line may come late.
for ((waited = 0; waited < 50; waited++)); do
  (($(grep -c '^/app.js ' "$work/upstream.log") >= 3)) && break
  sleep 0.1
done
if (($(grep -c '^/app.js chunked$' "$work/upstream.log") != 3)); then
  fail "sunny's answer for app.js reached nginx unchunked, so nginx spoke HTTP/1.0: $(cat "$work/upstream.log")"
fi
# The answers are out, and nginx still holds a connection to sunny for the next request.
held=$(ss -Htn state established "( dport = :$sunny_port )" | wc -l)
((held > 0)) || fail "nginx kept no connection to sunny open after its answers"

if ((failures)); then
  echo "sunny log:" >&2
  cat "$work/sunny.log" >&2
  exit 1
fi
echo "proxy test: TLS, gzip, HTTP/2 and HTTP/1.1 with kept connections to sunny through the README's nginx block: all passed"
