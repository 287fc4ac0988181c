#!/usr/bin/env bash
# The milter front end's throughput, one scripted Release run: a python3
# milter client (the MTA's end) passes the same mails over 10 connections at
# once to a bare libmilter filter that writes each body to a file, and to
# kivtcpd's milter (the scan daemon stand-in answering at once; header edits,
# certification and spam checks off); prints both rates and their ratio.
# A second bare filter also takes every step kivtcpd's milter takes
# (connection, HELO, sender, recipient, each header), answering each at once:
# those steps are round trips the MTA waits for, so kivtcpd's rate is shown
# against it as well.
#
# The three take turns for a few rounds, and the best rate of each goes into
# the ratio: on a shared machine a load that comes and goes otherwise falls on
# one side only.
#
# Environment: KIV_BENCH_BUILD_DIR, the Release build folder (build-bench);
# KIV_BENCH_MAILS, mails a run (1000); KIV_BENCH_SIZE, body bytes a mail (102400);
# KIV_BENCH_ROUNDS, runs of each (3); KIV_BENCH_LOG_LEVEL, the daemons' log
# level (INFO, as a mail server runs).
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD
build=${KIV_BENCH_BUILD_DIR:-build-bench}
wait_seconds=60
mails=${KIV_BENCH_MAILS:-1000}
size=${KIV_BENCH_SIZE:-102400}
rounds=${KIV_BENCH_ROUNDS:-3}
export KIV_STANDIN_LOG_LEVEL=${KIV_BENCH_LOG_LEVEL:-INFO}
readonly SESSIONS=10

for tool in cmake python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 2; }
done

. scripts/kivtcpd_installation.sh

[ -f "$build/CMakeCache.txt" ] ||
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=OFF -DKIV_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${kiv_targets[@]}" kiv_bench_bare_milter >/dev/null

read -r bare_port steps_port kivtcpd_port < <(kiv_free_ports 3)
kiv_install milterEnabled=yes "milterSocket=inet:$kivtcpd_port@127.0.0.1" smtpEnabled=no scanPortEnabled=no \
  spamEnabled=no virusHeaderEnabled=no certificationEnabled=no

mkdir "$installation/bodies" "$installation/step-bodies"
"$build/bench/kiv_bench_bare_milter" "inet:$bare_port@127.0.0.1" "$installation/bodies" >"$installation/bare.out" &
pids+=("$!")
kiv_await_line "$!" "^READY$" "$installation/bare.out"
"$build/bench/kiv_bench_bare_milter" "inet:$steps_port@127.0.0.1" "$installation/step-bodies" every-step \
  >"$installation/steps.out" &
pids+=("$!")
kiv_await_line "$!" "^READY$" "$installation/steps.out"

client=(python3 bench/milter/milter_client.py)
kiv_start_daemons
# libmilter opens kivtcpd's socket on the milter's own thread.
for ((tries = 0; tries < wait_seconds * 10; tries++)); do
  python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1]))).close()' \
    "$kivtcpd_port" 2>/dev/null && break
  sleep 0.1
done
best_bare=0
best_steps=0
best_kivtcpd=0
for ((round = 1; round <= rounds; round++)); do
  bare=$("${client[@]}" "$bare_port" "$mails" "$size" "$SESSIONS")
  steps=$("${client[@]}" "$steps_port" "$mails" "$size" "$SESSIONS")
  kivtcpd=$("${client[@]}" "$kivtcpd_port" "$mails" "$size" "$SESSIONS")
  echo "round $round: bare libmilter filter $bare mails/s, the same taking every step $steps mails/s, kivtcpd $kivtcpd mails/s"
  read -r best_bare best_steps best_kivtcpd < <(python3 -c 'import sys; v = list(map(float, sys.argv[1:])); print(*(max(a, b) for a, b in zip(v[:3], v[3:])))' \
    "$best_bare" "$best_steps" "$best_kivtcpd" "$bare" "$steps" "$kivtcpd")
done
python3 -c 'import sys; b, s, k = map(float, sys.argv[1:]); print("bare filter %.1f mails/s, kivtcpd %.1f mails/s, ratio %.2f" % (b, k, k / b)); print("bare filter taking every step %.1f mails/s, ratio %.2f" % (s, k / s))' \
  "$best_bare" "$best_steps" "$best_kivtcpd"
