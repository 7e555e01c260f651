#!/bin/sh
# The module post-processing check of a kernel build: a module whose
# licence is not GPL-compatible may not reference a symbol the kernel
# exports only to GPL modules (EXPORT_SYMBOL_GPL). The platform marks those
# in its objects (section .emu_gpl_exports); a module's licence is in the
# .modinfo section of its objects ("license=...").
#
# usage: modpost.sh MODULE PLATFORM_OBJECT_LIST MODULE_OBJECT...
#   PLATFORM_OBJECT_LIST: a file naming the platform's objects, one a line.
# Exit 0 when the module may load; 1 with one line per offending reference.
set -eu
[ $# -ge 3 ] || { echo "usage: modpost.sh MODULE PLATFORM_OBJECT_LIST MODULE_OBJECT..." >&2; exit 2; }
module=$1
list=$2
shift 2

strings_of() {  # section file: the section's strings, one a line
  readelf -p "$1" "$2" 2>/dev/null | sed -n 's/^ *\[ *[0-9a-f]*\] *//p'
}

license=
for obj in "$@"; do
  l=$(strings_of .modinfo "$obj" | sed -n 's/^license=//p' | head -n 1)
  [ -n "$l" ] && license=$l
done
case "$license" in
  "GPL"|"GPL v2"|"GPL and additional rights"|"Dual BSD/GPL"|"Dual MIT/GPL"|"Dual MPL/GPL") exit 0 ;;
esac

gpl=$(mktemp)
trap 'rm -f "$gpl"' EXIT
while IFS= read -r pobj; do
  [ -n "$pobj" ] && strings_of .emu_gpl_exports "$pobj"
done < "$list" | sort -u > "$gpl"

status=0
for obj in "$@"; do
  for sym in $(nm -C -u "$obj" | sed -n 's/^ *U \([^(]*\).*/\1/p' | sort -u); do
    if grep -qxF "$sym" "$gpl"; then
      echo "modpost: GPL-incompatible module $module (license \"${license:-none}\") uses GPL-only symbol '$sym' ($(basename "$obj"))" >&2
      status=1
    fi
  done
done
exit $status
