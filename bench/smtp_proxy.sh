#!/usr/bin/env bash
# The SMTP proxy's throughput and memory, one scripted Release run: Postfix's
# smtp-source with 10 sessions sends the same mails to smtp-sink directly and
# through kivtcpd (the scan daemon stand-in answering at once, spam checks
# off) to the same sink; prints both rates and their ratio, then kivtcpd's
# resident memory idle and while it holds 1,000 SMTP sessions past HELO.
#
# The two take turns for a few rounds, and the best rate of each goes into
# the ratio: on a shared machine a load that comes and goes otherwise falls on
# one side only. The daemons log at INFO, as a mail server runs.
#
# Environment: KIV_BENCH_BUILD_DIR, the Release build folder (build-bench);
# KIV_BENCH_MAILS, mails a run (2000); KIV_BENCH_SIZE, bytes a mail (4096);
# KIV_BENCH_ROUNDS, runs of each (3); KIV_BENCH_LOG_LEVEL, the daemons' log
# level (INFO).
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD
build=${KIV_BENCH_BUILD_DIR:-build-bench}
wait_seconds=60
mails=${KIV_BENCH_MAILS:-2000}
size=${KIV_BENCH_SIZE:-4096}
rounds=${KIV_BENCH_ROUNDS:-3}
export KIV_STANDIN_LOG_LEVEL=${KIV_BENCH_LOG_LEVEL:-INFO}
readonly SESSIONS=10 HELD_SESSIONS=1000

for tool in cmake python3 smtp-source smtp-sink; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (package postfix)" >&2; exit 2; }
done
# Room for the held sessions in this shell's children and kivtcpd, where each
# holds its socket and both ends of its wake-up pipe: with less, kivtcpd stops
# accepting short of the count and the helper waits until idle sessions end.
ulimit -n $((HELD_SESSIONS * 4 + 256))

. scripts/kivtcpd_installation.sh

[ -f "$build/CMakeCache.txt" ] ||
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=OFF -DKIV_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${kiv_targets[@]}" >/dev/null

read -r proxy_port sink_port < <(kiv_free_ports 2)
kiv_install smtpEnabled=yes "smtpPorts=$proxy_port" "relayPort=$sink_port" milterEnabled=no spamEnabled=no \
  smtpLimiterMaximum=$((HELD_SESSIONS + 100)) smtpLimiterResume=$((HELD_SESSIONS + 50))

# smtp-sink drops its privileges only when it has them.
sink_user=()
[ "$(id -u)" -ne 0 ] || sink_user=(-u nobody)
smtp-sink "${sink_user[@]}" "127.0.0.1:$sink_port" 256 &
pids+=("$!")

# Mails a second through the port, by the wall clock of one smtp-source run.
rate() {
  python3 - "$mails" "$@" <<'EOF'
import subprocess, sys, time
mails = int(sys.argv[1])
start = time.monotonic()
subprocess.run(sys.argv[2:], check=True)
print("%.1f" % (mails / (time.monotonic() - start)))
EOF
}
source_run=(smtp-source -s "$SESSIONS" -m "$mails" -l "$size" -f sender@example.com -t recipient@example.com)
kiv_start_daemons
best_direct=0
best_proxied=0
for ((round = 1; round <= rounds; round++)); do
  direct=$(rate "${source_run[@]}" "127.0.0.1:$sink_port")
  proxied=$(rate "${source_run[@]}" "127.0.0.1:$proxy_port")
  echo "round $round: direct $direct mails/s, through kivtcpd $proxied mails/s"
  read -r best_direct best_proxied < <(python3 -c 'import sys; v = list(map(float, sys.argv[1:])); print(max(v[0], v[2]), max(v[1], v[3]))' \
    "$best_direct" "$best_proxied" "$direct" "$proxied")
done
python3 -c 'import sys; d, p = map(float, sys.argv[1:]); print("direct %.1f mails/s, through kivtcpd %.1f mails/s, ratio %.2f" % (d, p, p / d))' \
  "$best_direct" "$best_proxied"

resident() { awk '/^VmRSS:/ { print $2 " kB" }' "/proc/$kivtcpd_pid/status"; }
echo "kivtcpd resident, idle: $(resident)"
# The sessions stay open until this helper's input ends.
coproc HELD {
  python3 - "$proxy_port" "$HELD_SESSIONS" <<'EOF'
import socket, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
held = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    reader = s.makefile("rb")
    reader.readline()
    s.sendall(b"HELO bench.localhost\r\n")
    reader.readline()
    held.append((s, reader))
print("held", flush=True)
sys.stdin.read()
EOF
}
pids+=("$HELD_PID")
read -r _ <&"${HELD[0]}"
echo "kivtcpd resident, $HELD_SESSIONS sessions past HELO: $(resident)"
held_input=${HELD[1]}
exec {held_input}>&-
wait "$HELD_PID"
