#!/usr/bin/env bash
# The demo run: installs the Debian packages it needs (as root, or through
# sudo), builds what it needs (once), sets up a temporary
# installation with the stand-ins of the watchdog, scan daemon and modules,
# runs kivspamd with the scoring library stand-in and kivtcpd with an SMTP
# sink as its relay, passes a clean and an EICAR mail through the SMTP proxy
# and the scan port, prints every reply and the header fields the sink
# received (the antivirus and anti-spam headers among them), and stops
# everything it started.
#
# Environment: KIV_BUILD_DIR, the build folder (build); KIV_DEMO_WAIT, how
# many seconds a start may take (60); KIV_KEEP, when set, keeps the
# installation folder (its log/kivlogd.log holds the daemon's log).
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD
build=${KIV_BUILD_DIR:-build}
wait_seconds=${KIV_DEMO_WAIT:-60}
# The sink runs on the system's python3, which has aiosmtpd.
system_python=/usr/bin/python3
eicar='X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'

bash scripts/kiv_packages.sh run

. scripts/kivtcpd_installation.sh

echo "== build ($build)"
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKIV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${kiv_targets[@]}" "${kiv_spam_targets[@]}" >/dev/null

read -r smtp_port scan_port sink_port < <(kiv_free_ports 3)
echo "== installation $installation: SMTP proxy on $smtp_port, scan port on $scan_port, sink on $sink_port"
# The SMTP proxy (instead of the milter) and the scan port on, relaying to
# the sink, with the certification and spam checks.
kiv_install smtpEnabled=yes "smtpPorts=$smtp_port" "relayPort=$sink_port" scanPortEnabled=yes \
  "scanPorts=$scan_port" milterEnabled=no spamEnabled=yes certificationEnabled=yes
# The scoring library's rules: the greeting scores 3, the test string 60,
# above the demo's spamThreshold of 50.
kiv_install_spamd $'score\t3\tgreeting\thello\nscore\t60\ttest-string\tEICAR-STANDARD\n'
# The scan daemon reports each infected object before its final answer, so
# the antivirus header names the detection.
echo "reportfound yes" >"$installation/kivscand.control"
mkdir "$installation/sink"
"$system_python" tests/e2e/kiv_smtp_sink.py "$installation/sink" --port "$sink_port" >"$installation/sink.out" &
pids+=("$!")
kiv_await_line "$!" "^port " "$installation/sink.out"
kiv_start_daemons

printf 'Subject: clean demo mail\r\n\r\nhello\r\n' >"$installation/clean.txt"
printf 'Subject: EICAR demo mail\r\n\r\n%s\r\n' "$eicar" >"$installation/eicar.txt"
for mail in clean eicar; do
  echo "== SMTP proxy: the $mail mail"
  swaks --server "127.0.0.1:$smtp_port" --helo demo.localhost --from sender@example.com \
    --to recipient@example.com --data "@$installation/$mail.txt" || true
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
