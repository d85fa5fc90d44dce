# Sourced by the test scripts: one line per step on the terminal, the
# step's own output in $LOG. The caller sets STEPS_NAME (the name its
# messages begin with) and LOG before the first step.

# fail TEXT: says which step failed and where its output is; exits 1.
fail() {
  echo "$STEPS_NAME: $1 failed; the whole log is $LOG" >&2
  exit 1
}

# step TEXT COMMAND...: runs the command with its output in the log.
step() {
  local text=$1
  shift
  echo "-- $text"
  if ! "$@" >>"$LOG" 2>&1; then
    # The first compiler errors say most of what went wrong in a build.
    grep -m 5 -E '(error|Error):' "$LOG" | sed 's/^/   /' >&2 || true
    fail "$text"
  fi
}
