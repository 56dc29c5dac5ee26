#!/usr/bin/env bash
# Runs the by-hand story of the READMEs as written: the host's build and start
# (host/README.md, "Build" and "Run it by hand"), then kiv-link's session against
# it (README.md, "Talk to a running host"). The commands are taken from the
# READMEs' sh blocks, not copied here, so the test fails when the READMEs and
# the programs drift apart.
#
# What the READMEs say a command shows is checked too: a comment line
# "#   TEXT" after a command is a line it must print (standard output or error);
# one starting "info: ", "warn: ", "error: " or "device link addr: " is a line
# the host must log (after the command started, or at all when it follows a
# plain comment). In TEXT, <64 hex>, <token>, <time>, <N>, PORT and … stand for
# what differs from run to run.
#
# The only liberties taken: /tmp/ becomes a scratch folder of the test's own,
# kiv-link's session goes there too (XDG_CONFIG_HOME), a quoted '<64 hex>' record
# is the one the host logged, and a command "until Ctrl-C" gets SIGINT once its
# lines are shown. The host is stopped the same way at the end.
#
# Usage: readme_by_hand.sh REPOSITORY_ROOT (run from anywhere; the commands run
# in the root, as the READMEs assume).
set -euo pipefail
set -m # background commands get SIGINT as in a terminal, each in a group of its own

root=$(cd "${1:?usage: readme_by_hand.sh REPOSITORY_ROOT}" && pwd)
cd "$root"

scratch=$(mktemp -d /tmp/readme-by-hand.XXXXXX)
host_log=$scratch/host.log
host_pid=
job_pid=
finish() {
  local status=$?
  for pid in $job_pid $host_pid; do
    kill -KILL -- "-$pid" 2>/dev/null || true
    { wait "$pid"; } 2>/dev/null || true
  done
  if ((status != 0)) && [[ -s $host_log ]]; then
    echo "--- the host's log:"
    sed 's/^/[host] /' "$host_log"
  fi
  rm -rf "$scratch"
}
trap finish EXIT

export XDG_CONFIG_HOME=$scratch/config
unset DEVLINK_RELAY DEVLINK_LOOKUP

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# The lines of the sh blocks of one section (from its heading to the next).
section() {
  awk -v heading="$2" '
    $0 == heading { inside = 1; next }
    inside && !block && /^#+ / { exit }
    inside && /^```sh$/ { block = 1; next }
    block && /^```$/ { block = 0; next }
    block { print }
  ' "$1"
}

# TEXT as an anchored Perl regular expression, its placeholders opened up.
pattern() {
  perl -e '
    my %open = ("<64 hex>" => "[0-9a-f]{64}", "<token>" => "[^\"]+",
                "<time>" => "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}",
                "<N>" => "\\d+", "PORT" => "\\d{1,5}", "\xe2\x80\xa6" => ".*");
    my @parts = split /(<64 hex>|<token>|<time>|<N>|PORT|\xe2\x80\xa6)/, $ARGV[0];
    print "^", join("", map { exists $open{$_} ? $open{$_} : quotemeta } @parts), "\$";
  ' "$1"
}

# How many lines of FILE match TEXT.
count_lines() {
  grep -cP -- "$(pattern "$2")" "$1" 2>/dev/null || true
}

# Waits (at most LIMIT s) until FILE holds more than FLOOR lines matching TEXT.
await_line() {
  local file=$1 text=$2 floor=$3 limit=$4
  local deadline=$((SECONDS + limit))
  while (($(count_lines "$file" "$text") <= floor)); do
    ((SECONDS < deadline)) || fail "no line '$text' within ${limit} s in $(basename "$file")"
    sleep 0.05
  done
}

is_host_line() {
  [[ $1 =~ ^(info|warn|error):\ |^device\ link\ addr:\  ]]
}

now_ms() { date +%s%3N; }

# The command being checked: its output file, the host log's lines (per
# expectation) when it started, and when it started.
out=
started_ms=0
declare -A log_floor=()

expect() {
  local text=$1
  if is_host_line "$text"; then
    local floor=${log_floor[$text]:-0}
    [[ -n $out ]] || floor=0
    await_line "$host_log" "$text" "$floor" 30
    if [[ $text == *spooled* ]]; then
      echo "    (logged $(($(now_ms) - started_ms)) ms after the command started)"
    fi
  elif [[ -n $job_pid ]]; then
    await_line "$out" "$text" 0 30
  elif [[ -n $out ]]; then
    (($(count_lines "$out" "$text") > 0)) || fail "it did not show '$text'"
  else
    fail "'#   $text' follows no command"
  fi
}

# Ends the command running until Ctrl-C: SIGINT, then it must exit 0 and quietly.
interrupt_job() {
  [[ -n $job_pid ]] || return 0
  kill -INT "$job_pid"
  local status=0
  wait "$job_pid" || status=$?
  job_pid=
  show "$out"
  ((status == 0)) || fail "exit status $status after Ctrl-C"
  [[ ! -s $out.err ]] || fail "it wrote to standard error after Ctrl-C: $(cat "$out.err")"
}

# A command's output as the log shows it: indented, pairing tokens left out.
show() {
  sed -E 's/("token":")[^"]*"/\1…"/g; s/^/    /' "$1"
}

step=0
run_command() {
  local command=$1 comment=$2
  interrupt_job
  step=$((step + 1))
  command=${command//\/tmp\//$scratch/}
  if [[ $command =~ \'[^\']*\<64\ hex\>[^\']*\' ]]; then
    command=${command/"${BASH_REMATCH[0]}"/\"\$record\"}
  fi
  echo "\$ $command"
  started_ms=$(now_ms)
  log_floor=()
  if [[ -s $host_log ]]; then
    local line
    while IFS= read -r line; do
      log_floor[$line]=$(count_lines "$host_log" "$line")
    done < <(grep -oP '(?<=^#   ).*' <<<"$expectations_ahead" || true)
  fi
  out=$scratch/step-$step.out

  if [[ $command =~ ^[A-Za-z_][A-Za-z0-9_]*=[^[:space:]]*$ ]]; then
    eval "export $command"
    : >"$out"
  elif [[ $command == *"kiv-mobile-host run "* ]]; then
    [[ -z $host_pid ]] || fail "a second host started"
    bash -c "$command" </dev/null >"$out" 2>"$host_log" &
    host_pid=$!
    await_line "$host_log" "device link addr: …" 0 30
    record=$(sed -n 's/^device link addr: //p' "$host_log" | head -n 1)
    : "${record:?}"
  elif [[ $comment == *"until Ctrl-C"* ]]; then
    record=$record bash -c "$command" </dev/null >"$out" 2>"$out.err" &
    job_pid=$!
  else
    local status=0
    record=$record timeout -k 5 900 bash -c "$command" </dev/null >"$out" 2>&1 || status=$?
    show "$out"
    ((status == 0)) || fail "exit status $status"
  fi
}

# Feeds one README section's lines to the steps above: commands (continuation
# lines joined), their trailing comments, the lines they must show.
run_section() {
  local lines=() joined= line
  while IFS= read -r line; do
    [[ -z $joined ]] || line=${line#"${line%%[![:space:]]*}"}
    if [[ $line == *\\ ]]; then
      joined+="${line%\\}"
      continue
    fi
    lines+=("$joined$line")
    joined=
  done < <(section "$1" "$2")
  [[ ${#lines[@]} -gt 0 ]] || fail "no sh block under '$2' in $1"

  local i
  for ((i = 0; i < ${#lines[@]}; i++)); do
    line=${lines[i]}
    if [[ $line =~ ^#\ \ \ (.*)$ ]]; then
      expect "${BASH_REMATCH[1]}"
    elif [[ $line =~ ^# || -z ${line//[[:space:]]/} ]]; then
      [[ -n ${line//[[:space:]]/} ]] && { interrupt_job; out=; }
    else
      # The lines this command must show, to count their matches beforehand.
      expectations_ahead=
      local j
      for ((j = i + 1; j < ${#lines[@]}; j++)); do
        [[ ${lines[j]} =~ ^#\ \ \  ]] || break
        expectations_ahead+="${lines[j]}"$'\n'
      done
      local command=${line%%  #*} comment=
      [[ $line == *"  #"* ]] && comment=${line#*  #}
      run_command "$(sed 's/[[:space:]]*$//' <<<"$command")" "$comment"
    fi
  done
  interrupt_job
}

# A host build folder left configured for Windows (the cross build's check
# shares it) is not what the README's commands expect on this system. The host
# project records the system a folder targets (host/CMakeLists.txt); a folder
# without that record is started afresh too, as the check does.
if [[ -e host/target/debug ]] &&
  ! grep -qsx 'system=Linux' host/target/debug/kiv-mobile-host-build.txt; then
  rm -rf host/target/debug
fi

expectations_ahead=
record=
run_section host/README.md "## Build"
run_section host/README.md "## Run it by hand"
[[ -n $host_pid ]] || fail "host/README.md's story started no host"
run_section README.md "## Talk to a running host"

echo "\$ (Ctrl-C to the host)"
kill -INT "$host_pid"
status=0
wait "$host_pid" || status=$?
host_pid=
((status == 0)) || fail "the host exited with status $status after Ctrl-C"
grep -qx 'info: stopped' "$host_log" || fail "the host did not log 'info: stopped'"
echo "the READMEs' story ran as written"
