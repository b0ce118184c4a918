# Sourced by the CI scripts: `phase NAME` prints "== {s}s, CPU {user}
# {system}: NAME" to standard error: the seconds since the script started
# and the CPU time of the children it has waited for (builds, tests, and
# what they waited for in turn), so each phase's cost is the difference of
# two marks.
phase_times="$(mktemp)"
trap 'rm -f "$phase_times"' EXIT
phase() {
  times >"$phase_times"  # a builtin: the shell's own counts, no subshell
  local children
  children="$(tail -n 1 "$phase_times")"
  echo "== ${SECONDS}s, CPU ${children}: $*" >&2
}
