#!/bin/bash
# check_man_pages.sh PROGRAM PAGE HELP [PROGRAM PAGE HELP]...
# Every option that PROGRAM's help output names (-x, --long) must appear in
# its manual page PAGE. HELP is the argument that prints the help ("NONE":
# the program takes no options; the page must still be there).
set -uo pipefail
status=0
while [ $# -ge 3 ]; do
  prog=$1 page=$2 help=$3
  shift 3
  name=$(basename "$prog")
  if [ ! -s "$page" ]; then
    echo "$name: no manual page $page"
    status=1
    continue
  fi
  [ "$help" = NONE ] && continue
  # In roff a dash is \- and font changes are no text.
  text=$(sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\f([A-Z][A-Z]//g' "$page")
  # shellcheck disable=SC2086  # HELP may be several words
  out=$(timeout 20 "$prog" $help 2>&1 </dev/null)
  mapfile -t opts < <(grep -oE '(^|[^A-Za-z0-9_-])--?[A-Za-z0-9][A-Za-z0-9_-]*' <<<"$out" |
                      sed -E 's/^[^-]+//' | sort -u)
  if [ ${#opts[@]} -eq 0 ]; then
    echo "$name: '$name $help' names no options"
    status=1
    continue
  fi
  for o in "${opts[@]}"; do
    if ! grep -qE -- "(^|[^A-Za-z0-9_-])$o([^A-Za-z0-9_-]|\$)" <<<"$text"; then
      echo "$name: $o is not in $(basename "$page")"
      status=1
    fi
  done
done
exit $status
