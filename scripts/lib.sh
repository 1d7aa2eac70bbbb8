# shellcheck shell=bash
# Helpers shared by the scripts under scripts/ and bench/: free loopback
# ports, bounded waits, processes stopped by PID when the script ends, a
# private sshd on 127.0.0.1, a private Xvfb display and a private headless
# sway. Sourced, not run:
#
#   . "$(dirname "$(readlink -f "$0")")/../../scripts/lib.sh"
#
# Sourcing installs the EXIT trap: it stops every process registered with
# `started` (and the sshd of `sshd_start`), then runs what `at_exit`
# registered, in order. A script adds its own clean-up with `at_exit` instead
# of setting a trap of its own. Every wait below has a bound.

_lib_pids=()         # processes to stop at exit, as registered with `started`
_lib_at_exit=()      # commands to run at exit, already quoted
_lib_shell=$BASHPID  # the script's own shell, the one that cleans up
SSHD_PID=            # the sshd of sshd_start, while it runs

_lib_name() { basename "$0"; }

# started PID...: stop these processes when the script ends.
started() { _lib_pids+=("$@"); }

# at_exit CMD [ARG...]: run CMD when the script ends, after its processes
# are stopped.
at_exit() { _lib_at_exit+=("$(printf '%q ' "$@")"); }

# A process that has ended is no longer one to stop at exit: its PID may
# go to another process.
_lib_forget() {
  local kept=() p
  for p in "${_lib_pids[@]}"; do [ "$p" = "$1" ] || kept+=("$p"); done
  _lib_pids=("${kept[@]}")
}

# wait_until SECONDS CMD [ARG...]: runs CMD until it succeeds, every 10 ms
# at first and every 100 ms after the first 100 ms; fails when SECONDS
# (a whole number) have passed without success.
wait_until() {
  local limit=$1 tries=0 start=${EPOCHREALTIME//[.,]/}
  shift
  until "$@"; do
    ((${EPOCHREALTIME//[.,]/} - start < limit * 1000000)) || return 1
    if ((tries++ < 10)); then sleep 0.01; else sleep 0.1; fi
  done
}

# pid_alive PID: the process exists and has not yet exited (a zombie has).
pid_alive() {
  local stat
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  stat=${stat##*) }
  [ -n "$stat" ] && [ "${stat%% *}" != Z ]
}

# A live child of the script's shell. A registered process that ended long
# ago may have left its PID to someone else's.
_lib_child() {
  local stat fields
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  read -r -a fields <<<"${stat##*) }"
  [ "${fields[0]}" != Z ] && [ "${fields[1]}" = "$_lib_shell" ]
}

_lib_all_gone() {
  local pid
  for pid in "$@"; do ! pid_alive "$pid" || return 1; done
}

# stop_pids PID...: those of them that are children of this shell get
# SIGTERM, up to 5 s to go, then SIGKILL; all of them are reaped and
# forgotten.
stop_pids() {
  local pid ours=()
  for pid in "$@"; do
    _lib_forget "$pid"
    if _lib_child "$pid"; then ours+=("$pid"); else wait "$pid" 2>/dev/null || true; fi
  done
  [ ${#ours[@]} -gt 0 ] || return 0
  kill "${ours[@]}" 2>/dev/null || true
  # Quiet: bash reports a child that a signal ended as soon as it sees it.
  wait_until 5 _lib_all_gone "${ours[@]}" 2>/dev/null || true
  for pid in "${ours[@]}"; do
    if pid_alive "$pid"; then kill -9 "$pid" 2>/dev/null || true; fi
    wait "$pid" 2>/dev/null || true
  done
}

# stop_pid PID: stop_pids for one process.
stop_pid() { stop_pids "$1"; }

# wait_pid PID SECONDS: waits for a child of this shell to end and returns
# its status; past SECONDS it stops the child and returns 124.
wait_pid() {
  local pid=$1 limit=$2 status=0
  if ! wait_until "$limit" _lib_all_gone "$pid" 2>/dev/null; then
    echo "$(_lib_name): process $pid still runs after ${limit}s, stopping it" >&2
    stop_pid "$pid"
    return 124
  fi
  wait "$pid" 2>/dev/null || status=$?
  _lib_forget "$pid"
  return $status
}

# port_open PORT: something accepts connections on 127.0.0.1:PORT.
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# wait_port PORT [SECONDS]: waits (10 s by default) until 127.0.0.1:PORT
# accepts connections.
wait_port() {
  wait_until "${2:-10}" port_open "$1" && return 0
  echo "$(_lib_name): nothing listens on 127.0.0.1:$1" >&2
  return 1
}

# free_port: a TCP port on 127.0.0.1 that nothing listens on just now.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# descendants PID: every process below PID, parents before their children,
# from one snapshot of the process table.
descendants() {
  local -A children=()
  local pid ppid found=("$1") i
  while read -r pid ppid; do children[$ppid]+="$pid "; done < <(ps -e -o pid=,ppid=)
  for ((i = 0; i < ${#found[@]}; i++)); do
    for pid in ${children[${found[i]}]:-}; do
      echo "$pid"
      found+=("$pid")
    done
  done
}

# sshd_setup DIR HOME: host and user keys, authorized_keys and sshd_config
# in DIR for a private sshd on 127.0.0.1 that lets this user in with the key
# only (no password or keyboard-interactive login) and gives sessions
# HOME as their home. Sets SSH_PORT, SSH_USER and SSH_KEY (the private key).
sshd_setup() {
  SSHD_DIR=$1
  local home=$2
  mkdir -p "$SSHD_DIR" "$home"
  # sshd insists on its privilege separation directory.
  mkdir -p /run/sshd
  ssh-keygen -q -t ed25519 -N '' -C darv-host -f "$SSHD_DIR/host_key"
  ssh-keygen -q -t ed25519 -N '' -C darv-user -f "$SSHD_DIR/user_key"
  cp "$SSHD_DIR/user_key.pub" "$SSHD_DIR/authorized_keys"
  SSH_PORT=$(free_port)
  # shellcheck disable=SC2034  # for the caller
  SSH_USER=$(id -un)
  # shellcheck disable=SC2034
  SSH_KEY=$SSHD_DIR/user_key
  cat >"$SSHD_DIR/sshd_config" <<CONF
Port $SSH_PORT
ListenAddress 127.0.0.1
HostKey $SSHD_DIR/host_key
AuthorizedKeysFile $SSHD_DIR/authorized_keys
SetEnv HOME=$home
PidFile none
UsePAM no
StrictModes no
PermitRootLogin yes
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PrintMotd no
UseDNS no
MaxStartups 100:30:200
CONF
}

# sshd_answers: the sshd of sshd_setup greets a new connection.
sshd_answers() {
  (
    exec 3<>"/dev/tcp/127.0.0.1/$SSH_PORT" || exit 1
    read -r -t 2 banner <&3 && [[ $banner == SSH-* ]]
  ) 2>/dev/null
}

_lib_sshd_settled() { sshd_answers || ! pid_alive "$SSHD_PID"; }

# sshd_start: starts the sshd of sshd_setup (its log goes to DIR/log) and
# waits up to 10 s until it answers. Sets SSHD_PID.
sshd_start() {
  /usr/sbin/sshd -D -e -f "$SSHD_DIR/sshd_config" 2>>"$SSHD_DIR/log" &
  SSHD_PID=$!
  if wait_until 10 _lib_sshd_settled && pid_alive "$SSHD_PID"; then return 0; fi
  echo "$(_lib_name): sshd did not start on 127.0.0.1:$SSH_PORT" >&2
  cat "$SSHD_DIR/log" >&2
  sshd_stop
  return 1
}

# sshd_stop: stops the sshd and every connection it serves. Each connection
# runs in a session of its own below the listener and would outlive it: the
# listener is frozen while they are collected, so none starts meanwhile.
sshd_stop() {
  [ -n "$SSHD_PID" ] || return 0
  if _lib_child "$SSHD_PID"; then
    kill -STOP "$SSHD_PID"
    local sessions
    sessions=$(descendants "$SSHD_PID")
    # shellcheck disable=SC2086  # one PID a word
    [ -z "$sessions" ] || kill -9 $sessions 2>/dev/null || true
    # The SIGTERM waits for the SIGCONT and is handled before any accept.
    kill -TERM "$SSHD_PID"
    kill -CONT "$SSHD_PID"
  fi
  stop_pid "$SSHD_PID"
  SSHD_PID=
}

# Xvfb on display $1 runs as process $2: the socket is there and the lock
# file names $2 (another program may have taken the same number a moment
# ago).
_lib_xvfb_ours() {
  [ -e "/tmp/.X11-unix/X$1" ] && [ "$(tr -d ' \n' <"/tmp/.X$1-lock" 2>/dev/null)" = "$2" ]
}
_lib_xvfb_settled() { _lib_xvfb_ours "$1" "$2" || ! pid_alive "$2"; }

# xvfb_start [GEOMETRY]: a private X server (screen GEOMETRY, 640x480x24 by
# default) on a free display number; exports DISPLAY once it accepts
# clients and stops it at exit.
xvfb_start() {
  local geometry=${1:-640x480x24} first n pid
  # Spread the first guess by PID so that scripts started together rarely
  # try the same number; a clash only costs another try.
  first=$((100 + $$ % 700))
  for ((n = first; n < first + 40; n++)); do
    if [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; then continue; fi
    Xvfb ":$n" -nolisten tcp -screen 0 "$geometry" >/dev/null 2>&1 &
    pid=$!
    started "$pid"
    if wait_until 10 _lib_xvfb_settled "$n" "$pid" && pid_alive "$pid" &&
      _lib_xvfb_ours "$n" "$pid"; then
      export DISPLAY=":$n"
      return 0
    fi
    stop_pid "$pid"
  done
  echo "$(_lib_name): could not start Xvfb on any free display" >&2
  return 1
}

_lib_sway_socket() {
  local s
  for s in "$1"/wayland-*; do
    if [ -S "$s" ]; then
      echo "$s"
      return 0
    fi
  done
  return 1
}
_lib_sway_settled() { _lib_sway_socket "$1" >/dev/null || ! pid_alive "$2"; }

# sway_start: a private headless sway (no GPU, no input devices, no
# XWayland) with a runtime directory of its own; exports WAYLAND_DISPLAY
# (the socket's path) and XDG_RUNTIME_DIR, unsets DISPLAY, and stops it at
# exit. sway refuses to run as root: as root it runs as user 65534, whose
# socket root's clients still reach.
sway_start() {
  local dir pid socket as=()
  dir=$(mktemp -d /tmp/darv-sway-XXXXXX)
  at_exit rm -rf "$dir"
  chmod 755 "$dir"
  mkdir -m 700 "$dir/runtime"
  echo "xwayland disable" >"$dir/config"
  if [ "$(id -u)" -eq 0 ]; then
    chown 65534:65534 "$dir/runtime"
    as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  fi
  env -u DISPLAY -u WAYLAND_DISPLAY -u SWAYSOCK WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 \
    WLR_RENDERER=pixman XDG_RUNTIME_DIR="$dir/runtime" HOME="$dir/runtime" \
    "${as[@]}" sway -c "$dir/config" >"$dir/log" 2>&1 &
  pid=$!
  started "$pid"
  if wait_until 10 _lib_sway_settled "$dir/runtime" "$pid" && pid_alive "$pid"; then
    socket=$(_lib_sway_socket "$dir/runtime")
    export WAYLAND_DISPLAY=$socket XDG_RUNTIME_DIR=$dir/runtime
    unset DISPLAY
    return 0
  fi
  echo "$(_lib_name): sway did not start" >&2
  cat "$dir/log" >&2
  stop_pid "$pid"
  return 1
}

# darv_bench NAME SETTINGS: what a script that runs the darv daemon needs:
# a work folder W (/tmp/NAME-XXXXXX, removed at exit unless KEEP is set),
# a loopback sshd as the archive host with its files in W/nas, a private
# Xvfb, and W/home/.darv/config.json naming that host, followed by the
# further top-level members SETTINGS (e.g. '"clipboard": {"min_length": 10}').
darv_bench() {
  W=$(mktemp -d "/tmp/$1-XXXXXX")
  if [ -n "${KEEP:-}" ]; then at_exit echo "work directory kept: $W"; else at_exit rm -rf "$W"; fi
  mkdir -p "$W/home/.darv"
  sshd_setup "$W/sshd" "$W/nas"
  sshd_start
  xvfb_start
  cat >"$W/home/.darv/config.json" <<CONF
{"ssh": {"host": "127.0.0.1", "port": "$SSH_PORT", "user": "$SSH_USER", "key_path": "$SSH_KEY",
         "base_path": "$W/nas/archive"}, $2}
CONF
}

_lib_on_exit() {
  local status=$? cmd
  # A subshell that sets a trap of its own may run this one too on its way
  # out: only the script's shell owns what is to be stopped and removed.
  [ "$BASHPID" = "$_lib_shell" ] || return "$status"
  stop_pids "${_lib_pids[@]}"
  sshd_stop
  for cmd in "${_lib_at_exit[@]}"; do eval "$cmd" || true; done
  exit "$status"
}
trap _lib_on_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
