# Sourced by the scripts that run kivtcpd outside the tests (scripts/demo.sh,
# bench/): a temporary installation with the stand-ins of the watchdog, scan
# daemon and modules, kivspamd with the scoring library stand-in when asked
# for, the demo's configuration with settings replaced, the processes started
# there, and their stop, each by its pid, at the end.
#
# Needs: source (the repository), build (the build folder: absolute, or
# relative to the repository), wait_seconds (how long a start may take).
# Sets: installation, pids; build becomes absolute.

case $build in
  /*) ;;
  *) build=$source/$build ;;
esac

kiv_targets=(kivtcpd kivscand kivwd kiv_platform_dump kiv_platform_configuration kiv_platform_language
  kiv_platform_log_service)
# What kiv_install_spamd needs besides.
kiv_spam_targets=(kivspamd kivspamupdate kiv_aspam_engine kiv_platform_spamcatcher_full)

installation=$(mktemp -d /tmp/kivtcpd.XXXXXX)
pids=()

# Ends what was started, last first, each by its pid, and removes the
# installation unless KIV_KEEP is set.
kiv_stop_all() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  [ -n "${KIV_KEEP:-}" ] || rm -rf "$installation"
}
trap kiv_stop_all EXIT
trap 'exit 130' INT TERM

# Waits at most wait_seconds for the file to hold a line that matches, while
# the process that writes it runs.
kiv_await_line() {
  local pid=$1 pattern=$2 file=$3 tries
  for ((tries = 0; tries < wait_seconds * 10; tries++)); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "no \"$pattern\" in $file" >&2
  return 1
}

# Free ports on 127.0.0.1, as many as asked for, on one line.
kiv_free_ports() {
  python3 -c '
import socket, sys
sockets = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in sockets:
    s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in sockets))' "$1"
}

# The folders, the stand-ins and modules linked from the build, and the
# demo's configuration with the NAME=VALUE settings given, loaded.
kiv_install() {
  export KIV8INSTDIR=$installation
  mkdir -p "$installation"/{bin,lib,cfg,log,var/data,var/run}
  ln -s "$build/platform/kivscand" "$installation/bin/kivscand"
  ln -s "$build/platform/kivdump" "$installation/bin/kivdump"
  local module
  for module in libkivcfg libkivlng libkivlogd; do
    ln -s "$build/platform/$module.so" "$installation/lib/$module.so"
  done
  declare -A settings
  local setting line root key kind name
  for setting in "$@"; do
    settings[${setting%%=*}]=${setting#*=}
  done
  while IFS= read -r line; do
    read -r root key kind name _ <<<"$line" || true
    if [[ $line != \#* && -n ${name:-} && -v settings[$name] ]]; then
      line="$root $key $kind $name \"${settings[$name]}\""
    fi
    printf '%s\n' "$line"
  done <"$source/platform/kivtcpd-demo.cfg.txt" >"$installation/tcpd.cfg.txt"
  python3 "$source/platform/kivcfgload.py" "$installation/tcpd.cfg.txt" "$installation"
}

# After kiv_install: kivspamd's engine module and the scoring library
# stand-in with the rules given (lines "kind<TAB>parameter<TAB>name<TAB>text",
# format: platform/KivSpamCatcherStandIn.cpp); kiv_start_daemons then starts
# kivspamd before kivtcpd.
kiv_install_spamd() {
  mkdir -p "$installation/var/antispam"
  ln -s "$build/lib/libkivaspam.so" "$installation/lib/libkivaspam.so"
  ln -s "$build/platform/spamcatcher-full/libspamcatcher.so" "$installation/lib/libspamcatcher.so"
  printf '%s' "$1" >"$installation/var/antispam/rules.txt"
  kiv_with_spamd=1
}

# The watchdog (with a virus database's version and date), kivspamd when
# installed, then kivtcpd; returns once kivtcpd is up, or fails with the
# errors they logged.
kiv_start_daemons() {
  local components=(TcpDaemon) update=()
  # With kivspamd, the scan port's "spamupdate" runs the rules update.
  [ -z "${kiv_with_spamd:-}" ] || { components+=(AntiSpam); update=(-u "$build/platform/kivspamupdate"); }
  "$build/platform/kivwd" "${update[@]}" -v 1.0.2026 -d "$(date +%F)" "${components[@]}" \
    >"$installation/kivwd.out" &
  pids+=("$!")
  kiv_await_line "$!" "^READY$" "$installation/kivwd.out" || return 1
  if [ -n "${kiv_with_spamd:-}" ]; then
    "$build/bin/kivspamd" >"$installation/kivspamd.out" 2>&1 &
    pids+=("$!")
    if ! kiv_await_line "$!" "Initialization of kivspamd finished successfully." "$installation/log/kivlogd.log"; then
      grep " ERROR " "$installation/log/kivlogd.log" >&2 || true
      return 1
    fi
  fi
  "$build/tcpd/kivtcpd" >"$installation/kivtcpd.out" 2>&1 &
  pids+=("$!")
  kivtcpd_pid=$!
  if ! kiv_await_line "$!" "TcpDaemon initialized" "$installation/log/kivlogd.log"; then
    grep " ERROR " "$installation/log/kivlogd.log" >&2 || true
    return 1
  fi
}
