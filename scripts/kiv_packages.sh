#!/usr/bin/env bash
# The Debian packages the project needs, in one place for the run command
# (scripts/demo.sh) and the test command (scripts/test.sh): each calls this
# with what it is about to do, and the missing packages are installed with
# apt-get (as root, or through sudo).
#
#   scripts/kiv_packages.sh run    build the daemons and run the demo
#   scripts/kiv_packages.sh test   that, and every test, fuzz replay and
#                                   benchmark build
set -euo pipefail

# Building kivtcpd (libmilter) and the demo's peers: the SMTP sink runs on
# Debian's python3 with aiosmtpd, the mails go in through swaks and socat.
run_packages=(cmake g++ make python3 libmilter-dev python3-aiosmtpd swaks socat)
# The tests and the clang build besides: GoogleTest, Google Benchmark, clang
# and its sanitizer runtimes, and the outside peers (rsyslog, miltertest and
# Postfix, which also brings bench/'s smtp-source and smtp-sink).
test_packages=(libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev rsyslog postfix miltertest)

case "${1:-}" in
  run) wanted=("${run_packages[@]}") ;;
  test) wanted=("${run_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 run|test" >&2; exit 2 ;;
esac

missing=()
for p in "${wanted[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "packages: missing ${missing[*]}; install them as root (apt-get install ${missing[*]})" >&2; exit 2; }
  SUDO=(sudo)
fi
echo "== installing ${missing[*]}"
# Postfix without a system configuration: the tests start private instances
# in temporary folders, and nothing here sets up the machine's mail.
echo "postfix postfix/main_mailer_type select No configuration" | "${SUDO[@]}" debconf-set-selections
"${SUDO[@]}" apt-get update
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
