#!/usr/bin/env bash
# host_link through a TURN relay alone. Three network namespaces: the phone's,
# where host_link runs; the host's, where the host it starts runs (through a
# wrapper, HOST_LINK_HOST_WRAPPER); and a middle one joined to both by veth
# pairs, where coturn listens on a "public" address on its loopback. The middle
# forwards nothing, so the host's direct address is out of the phone's reach
# and the check can pass only through the relay.
#
#   through_relay.sh HOST_LINK      (CMAKE_COMMAND is passed on to host_link)
#
# Exits 77 (skipped) without root, ip or turnserver. Removes the namespaces
# (with their veths) and stops every process it started, by pid, however it
# ends; every wait is bounded. Needs bash 5.1 or later (wait -p).
set -eu

host_link=$1
skip() {
  echo "skipped: $*"
  exit 77
}
[ "$EUID" = 0 ] || skip "network namespaces need root"
command -v ip >/dev/null || skip "no ip (iproute2)"
command -v turnserver >/dev/null || skip "no turnserver (Debian package coturn)"

# Names unique to this run: two build trees may test at once. Addresses are
# the namespaces' own, so they may be the same in every run.
host_ns=devlink-$$-host phone_ns=devlink-$$-phone relay_ns=devlink-$$-relay
public=10.77.0.1 host_addr=10.77.1.2 phone_addr=10.77.2.2
turn_port=3478
scratch=$(mktemp -d "${TMPDIR:-/tmp}/devlink-through-relay.XXXXXX")
turn_pid='' check_pid='' timer_pid=''

# Waits up to $2 seconds for child $1 of this shell. True when it ended; its
# exit status is then in $status. The timer is a child too: cleanup ends it
# when a signal cuts the wait short.
wait_bounded() {
  local pid=$1 ended=''
  sleep "$2" &
  timer_pid=$!
  status=0
  wait -n -p ended "$pid" "$timer_pid" || status=$?
  end_timer
  [ "$ended" = "$pid" ]
}
end_timer() {
  [ -n "$timer_pid" ] || return 0
  kill "$timer_pid" 2>/dev/null || true
  wait "$timer_pid" 2>/dev/null || true
  timer_pid=''
}

# SIGTERM to child $1, SIGKILL when it is still there 5 s later.
stop() {
  [ -n "$1" ] || return 0
  kill -TERM "$1" 2>/dev/null || true
  wait_bounded "$1" 5 || {
    kill -KILL "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  }
}

cleanup() {
  set +e
  end_timer
  # A check cut short here leaves its scratch folder (kept only after a
  # failure of its own, for a person to look into).
  if [ -n "$check_pid" ]; then
    stop "$check_pid"
    rm -rf "${TMPDIR:-/tmp}/kiv-mobile-int-$check_pid"
  fi
  stop "$turn_pid"
  for ns in "$host_ns" "$phone_ns" "$relay_ns"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The topology. The veths are made inside the namespaces, never under a name
# in the machine's own, where another run's could collide.
for ns in "$host_ns" "$phone_ns" "$relay_ns"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done
ip -n "$relay_ns" link add to-host type veth peer name veth0 netns "$host_ns"
ip -n "$relay_ns" link add to-phone type veth peer name veth0 netns "$phone_ns"
ip -n "$relay_ns" addr add "$public/32" dev lo
ip -n "$relay_ns" addr add 10.77.1.1/24 dev to-host
ip -n "$relay_ns" addr add 10.77.2.1/24 dev to-phone
ip -n "$host_ns" addr add "$host_addr/24" dev veth0
ip -n "$phone_ns" addr add "$phone_addr/24" dev veth0
ip -n "$relay_ns" link set dev to-host up
ip -n "$relay_ns" link set dev to-phone up
ip -n "$host_ns" link set dev veth0 up
ip -n "$phone_ns" link set dev veth0 up
ip -n "$host_ns" route add default via 10.77.1.1
ip -n "$phone_ns" route add default via 10.77.2.1
ip netns exec "$relay_ns" sh -c 'echo 0 > /proc/sys/net/ipv4/ip_forward'

# coturn in the middle; everything it writes stays in the scratch folder.
# `ip netns exec` execs the program, so $! is coturn's own pid.
ip netns exec "$relay_ns" turnserver -n --log-file="$scratch/turnserver.log" --simple-log \
  --no-stdout-log --pidfile="$scratch/turnserver.pid" --userdb="$scratch/turndb" \
  --no-cli --no-tcp --no-tls --no-dtls --fingerprint --realm=devlink-test \
  --listening-ip="$public" --relay-ip="$public" --listening-port="$turn_port" \
  --lt-cred-mech --user=host:hostpw --user=phone:phonepw </dev/null >/dev/null 2>&1 &
turn_pid=$!

# True when a STUN Binding request to $1 port $2 is answered with a Binding
# success within a second. Run inside a namespace through `declare -f`.
stun_answered() {
  exec 3<>"/dev/udp/$1/$2" || return 1
  printf '\x00\x01\x00\x00\x21\x12\xa4\x42devlink-test' >&3
  local reply
  IFS= read -r -t 1 -N 2 -u 3 reply && [ "$reply" = $'\x01\x01' ]
}
probe() {
  ip netns exec "$1" bash -c "$(declare -f stun_answered); stun_answered $public $turn_port" \
    2>/dev/null
}
turn_log() {
  echo "--- the TURN server's log:"
  tail -n 40 "$scratch/turnserver.log" 2>/dev/null || echo "(none)"
}

# Up to 10 s for coturn's first answer, from the phone's side; then the
# host's side must reach it too.
answered=false deadline=$((SECONDS + 10))
for _ in $(seq 50); do
  if probe "$phone_ns"; then
    answered=true
    break
  fi
  if [ "$SECONDS" -ge "$deadline" ] || ! kill -0 "$turn_pid" 2>/dev/null; then break; fi
  sleep 0.2
done
if ! $answered || ! probe "$host_ns"; then
  echo "FAILED: the TURN server at $public:$turn_port does not answer both sides"
  turn_log
  exit 1
fi

# The host, through the check's wrapper: in its namespace, with its own relay
# credentials, serving on its side's address (its default, loopback, has no
# route to the relay). `exec` all the way down: the check's signals and pipes
# reach the host itself. Credentials go in the environment, never in argv.
cat >"$scratch/host-wrapper.sh" <<EOF
#!/bin/sh
DEVLINK_RELAY='turn://host:hostpw@$public:$turn_port'
export DEVLINK_RELAY
host=\$1
shift
[ "\$1" = run ] && set -- "\$@" --bind $host_addr:0
exec ip netns exec $host_ns "\$host" "\$@"
EOF
chmod +x "$scratch/host-wrapper.sh"

# The check, as the phone. It builds the host first (minutes from nothing):
# bounded at 25 minutes, under CTest's own limit so that cleanup still runs.
HOST_LINK_HOST_WRAPPER="$scratch/host-wrapper.sh" \
  DEVLINK_RELAY="turn://phone:phonepw@$public:$turn_port" \
  ip netns exec "$phone_ns" "$host_link" &
check_pid=$!
if ! wait_bounded "$check_pid" 1500; then
  echo "FAILED: host_link did not end within 25 minutes"
  turn_log
  exit 1
fi
check_pid=''
if [ "$status" != 0 ]; then
  echo "FAILED: host_link through the relay: exit status $status"
  turn_log
  exit 1
fi
echo "host_link passed through the relay alone"
