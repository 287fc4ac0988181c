#!/usr/bin/env bash
# The milter front end's throughput, one scripted Release run: a python3
# milter client (the MTA's end) passes the same mails over 10 connections at
# once to a bare libmilter filter that writes each body to a file, and to
# kivtcpd's milter (the scan daemon stand-in answering at once; header edits,
# certification and spam checks off); prints both rates and their ratio.
#
# The two take turns for a few rounds, and the best rate of each goes into
# the ratio: on a shared machine a load that comes and goes otherwise falls on
# one side only.
#
# Environment: KIV_BENCH_BUILD_DIR, the Release build folder (build-bench);
# KIV_BENCH_MAILS, mails a run (1000); KIV_BENCH_SIZE, body bytes a mail (102400);
# KIV_BENCH_ROUNDS, runs of each (3).
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD
build=${KIV_BENCH_BUILD_DIR:-build-bench}
wait_seconds=60
mails=${KIV_BENCH_MAILS:-1000}
size=${KIV_BENCH_SIZE:-102400}
rounds=${KIV_BENCH_ROUNDS:-3}
readonly SESSIONS=10

for tool in cmake python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 2; }
done

. scripts/kivtcpd_installation.sh

[ -f "$build/CMakeCache.txt" ] ||
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=OFF -DKIV_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${kiv_targets[@]}" kiv_bench_bare_milter >/dev/null

read -r bare_port kivtcpd_port < <(kiv_free_ports 2)
kiv_install milterEnabled=yes "milterSocket=inet:$kivtcpd_port@127.0.0.1" smtpEnabled=no scanPortEnabled=no \
  spamEnabled=no virusHeaderEnabled=no certificationEnabled=no

mkdir "$installation/bodies"
"$build/bench/kiv_bench_bare_milter" "inet:$bare_port@127.0.0.1" "$installation/bodies" >"$installation/bare.out" &
pids+=("$!")
kiv_await_line "$!" "^READY$" "$installation/bare.out"

client=(python3 bench/milter/milter_client.py)
kiv_start_daemons
# libmilter opens kivtcpd's socket on the milter's own thread.
for ((tries = 0; tries < wait_seconds * 10; tries++)); do
  python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1]))).close()' \
    "$kivtcpd_port" 2>/dev/null && break
  sleep 0.1
done
best_bare=0
best_kivtcpd=0
for ((round = 1; round <= rounds; round++)); do
  bare=$("${client[@]}" "$bare_port" "$mails" "$size" "$SESSIONS")
  kivtcpd=$("${client[@]}" "$kivtcpd_port" "$mails" "$size" "$SESSIONS")
  echo "round $round: bare libmilter filter $bare mails/s, kivtcpd $kivtcpd mails/s"
  read -r best_bare best_kivtcpd < <(python3 -c 'import sys; v = list(map(float, sys.argv[1:])); print(max(v[0], v[2]), max(v[1], v[3]))' \
    "$best_bare" "$best_kivtcpd" "$bare" "$kivtcpd")
done
python3 -c 'import sys; b, k = map(float, sys.argv[1:]); print("bare filter %.1f mails/s, kivtcpd %.1f mails/s, ratio %.2f" % (b, k, k / b))' \
  "$best_bare" "$best_kivtcpd"
