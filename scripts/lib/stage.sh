# Timed stages for the CI scripts (sourced). `stage NAME COMMAND...` runs COMMAND and, when
# QUORVEL_STAGE_LOG names a file, appends "NAME<TAB>wall<TAB>cpu" to it: wall and CPU seconds (user plus
# system of every process the stage waited for). `stage_report` prints that file as a table.
# A failing stage is recorded too, and its status is returned.

_stage_cpu() {  # CPU seconds of this shell's waited-for children so far, into _stage_cpu_now
  local file line
  file=$(mktemp)
  times >"$file"  # the builtin, in this shell: a pipe or $(...) would ask a subshell
  line=$(tail -n 1 "$file")
  rm -f "$file"
  _stage_cpu_now=$(awk -v t="$line" 'BEGIN { n = split(t, f, /[ ms]+/); s = 0
    for (i = 1; i + 1 <= n; i += 2) if (f[i] != "") s += f[i] * 60 + f[i + 1]; printf "%.1f", s }')
}

stage() {
  local name=$1 status=0 start cpu_start
  shift
  start=$EPOCHREALTIME
  _stage_cpu
  cpu_start=$_stage_cpu_now
  "$@" || status=$?
  if [ -n "${QUORVEL_STAGE_LOG:-}" ]; then
    _stage_cpu
    awk -v n="$name" -v a="$start" -v b="$EPOCHREALTIME" -v c0="$cpu_start" -v c1="$_stage_cpu_now" -v s="$status" \
      'BEGIN { printf "%s\t%.1f\t%.1f\t%s\n", n, b - a, c1 - c0, s }' >>"$QUORVEL_STAGE_LOG"
  fi
  return "$status"
}

stage_report() {
  [ -n "${QUORVEL_STAGE_LOG:-}" ] && [ -s "$QUORVEL_STAGE_LOG" ] || return 0
  awk -F '\t' 'BEGIN { printf "%-14s %9s %9s  %s\n", "stage", "wall s", "cpu s", "status" }
    { printf "%-14s %9.1f %9.1f  %s\n", $1, $2, $3, ($4 == 0 ? "ok" : "failed " $4); w += $2; c += $3 }
    END { printf "%-14s %9.1f %9.1f\n", "total", w, c }' "$QUORVEL_STAGE_LOG"
}
