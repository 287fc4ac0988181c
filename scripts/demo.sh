#!/usr/bin/env bash
# The demo run, without root: builds what it needs (once), sets up a temporary
# installation with the stand-ins of the watchdog, scan daemon and modules,
# runs kivtcpd with an SMTP sink as its relay, passes a clean and an EICAR
# mail through the SMTP proxy and the scan port, prints every reply and the
# header fields the sink received, and stops everything it started.
#
# Environment: KIV_BUILD_DIR, the build folder (build); KIV_DEMO_WAIT, how
# many seconds a start may take (60); KIV_DEMO_KEEP, when set, keeps the
# installation folder (its log/kivlogd.log holds the daemon's log).
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD
build=${KIV_BUILD_DIR:-build}
wait_seconds=${KIV_DEMO_WAIT:-60}
# The sink runs on the system's python3, which has aiosmtpd.
system_python=/usr/bin/python3
eicar='X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'

for tool in cmake swaks socat "$system_python"; do
  command -v "$tool" >/dev/null || { echo "demo: $tool is missing (scripts/test.sh installs it)" >&2; exit 2; }
done

echo "== build ($build)"
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKIV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target kivtcpd kivscand kivwd kiv_platform_dump \
  kiv_platform_configuration kiv_platform_language kiv_platform_log_service >/dev/null

installation=$(mktemp -d /tmp/kivdemo.XXXXXX)
pids=()
# Ends what was started, last first, each by its pid, and removes the installation.
stop_all() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  [ -n "${KIV_DEMO_KEEP:-}" ] || rm -rf "$installation"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# Waits at most wait_seconds for the file to hold a line that matches, while
# the process that writes it runs.
await_line() {
  local pid=$1 pattern=$2 file=$3 tries
  for ((tries = 0; tries < wait_seconds * 10; tries++)); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "demo: no \"$pattern\" in $file" >&2
  exit 1
}
# Three free ports on 127.0.0.1: SMTP proxy, scan port, sink.
read -r smtp_port scan_port sink_port < <("$system_python" -c '
import socket
sockets = [socket.socket() for _ in range(3)]
for s in sockets:
    s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in sockets))')

echo "== installation $installation"
export KIV8INSTDIR=$installation
mkdir -p "$installation"/{bin,lib,cfg,log,var/data,var/run,sink}
ln -s "$source/$build/platform/kivscand" "$installation/bin/kivscand"
ln -s "$source/$build/platform/kivdump" "$installation/bin/kivdump"
ln -s "$source/$build/platform/libkivcfg.so" "$installation/lib/libkivcfg.so"
ln -s "$source/$build/platform/libkivlng.so" "$installation/lib/libkivlng.so"
ln -s "$source/$build/platform/libkivlogd.so" "$installation/lib/libkivlogd.so"

# The demo's configuration with the SMTP proxy (instead of the milter) and the
# scan port on, relaying to the sink.
declare -A settings=(
  [smtpEnabled]=yes [smtpPorts]=$smtp_port [relayPort]=$sink_port
  [scanPortEnabled]=yes [scanPorts]=$scan_port
  [milterEnabled]=no [spamEnabled]=no [certificationEnabled]=yes
)
while IFS= read -r line; do
  read -r root key kind name _ <<<"$line" || true
  if [[ $line != \#* && -n ${name:-} && -v settings[$name] ]]; then
    line="$root $key $kind $name \"${settings[$name]}\""
  fi
  printf '%s\n' "$line"
done <platform/kivtcpd-demo.cfg.txt >"$installation/tcpd.cfg.txt"
python3 platform/kivcfgload.py "$installation/tcpd.cfg.txt" "$installation"

echo "== watchdog, sink, kivtcpd"
"$build/platform/kivwd" -v 1.0.2026 -d "$(date +%F)" TcpDaemon >"$installation/kivwd.out" &
pids+=("$!")
await_line "$!" "^READY$" "$installation/kivwd.out"

"$system_python" tests/e2e/kiv_smtp_sink.py "$installation/sink" --port "$sink_port" >"$installation/sink.out" &
pids+=("$!")
await_line "$!" "^port " "$installation/sink.out"

"$build/tcpd/kivtcpd" >"$installation/kivtcpd.out" 2>&1 &
pids+=("$!")
if ! (await_line "$!" "TcpDaemon initialized" "$installation/log/kivlogd.log"); then
  grep " ERROR " "$installation/log/kivlogd.log" >&2 || true
  exit 1
fi

printf 'Subject: clean demo mail\r\n\r\nhello\r\n' >"$installation/clean.txt"
printf 'Subject: EICAR demo mail\r\n\r\n%s\r\n' "$eicar" >"$installation/eicar.txt"
for mail in clean eicar; do
  echo "== SMTP proxy: the $mail mail"
  swaks --server "127.0.0.1:$smtp_port" --helo demo.localhost --from sender@example.com \
    --to recipient@example.com --data "$installation/$mail.txt" || true
done
for mail in clean eicar; do
  echo "== scan port: the $mail mail"
  cp "$installation/$mail.txt" "$installation/$mail.eml"
  printf 'kivver\nmail %s %s\nquit\n' "$installation/$mail.eml" "$installation/$mail.out" |
    socat -t 10 - "TCP:127.0.0.1:$scan_port,crlf" || true
done

echo "== what the sink received"
"$system_python" - "$installation/sink" <<'EOF'
import email
import glob
import os
import sys

for session in sorted(glob.glob(os.path.join(sys.argv[1], "session-*.txt"))):
    print("-- %s" % os.path.basename(session))
    with open(session, "rb") as commands:
        sys.stdout.write(commands.read().decode("utf-8", "replace").replace("\r\n", "\n"))
    for path in sorted(glob.glob(session[: -len(".txt")] + "-*.eml")):
        with open(path, "rb") as message:
            parsed = email.message_from_binary_file(message)
        for name, value in parsed.items():
            print("%s: %s" % (name, value))
EOF
