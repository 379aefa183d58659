#!/usr/bin/env bash
# The compiler keeps the machine's parts apart: an include that the layering forbids, planted in
# a part's sources and compiled with that part's own flags, is refused in every spelling, while
# the headers the part may use are found the same way. Each forbidden header exists, so it is the
# part's include path that refuses it, not a missing file.
# Usage: check_part_includes.sh CXX ROOTS_DIR PROJECT_DIR
set -u
cxx=${1:?usage: check_part_includes.sh CXX ROOTS_DIR PROJECT_DIR}
roots=${2:?}
project=${3:?}
status=0
planted=()
trap 'rm -f "${planted[@]}"' EXIT

# compile PART LINE: 0 when a source of PART holding LINE compiles; its messages in $messages.
compile() {
  local file
  file=$(mktemp --suffix=.cpp "$roots/$1/pc/$1/planted.XXXXXX") || exit 2
  planted+=("$file")
  printf '%s\nint planted;\n' "$2" >"$file"
  messages=$("$cxx" @"$roots/$1.flags" -E -o /dev/null "$file" 2>&1)
}

# forbidden PART LINE HEADER: HEADER (from the project's root) is what LINE would reach.
forbidden() {
  if [ ! -f "$project/$3" ]; then
    echo "the case is wrong: $3 does not exist"
    status=1
  elif compile "$1" "$2"; then
    echo "$1 compiles $2"
    status=1
  elif ! grep -q "No such file or directory" <<<"$messages"; then
    echo "$1 refuses $2, but not for want of the file: $messages"
    status=1
  fi
}

allowed() {
  if ! compile "$1" "$2"; then
    echo "$1 cannot compile $2: $messages"
    status=1
  fi
}

forbidden devices '#include <kiv20/ttimer.h>' kiv20/ttimer.h
forbidden devices '#include "kiv20/ttimer.h"' kiv20/ttimer.h
forbidden devices '#  include "pc/firmware/bios.h"' pc/firmware/bios.h
forbidden devices '#include <pc/firmware/bios.h>' pc/firmware/bios.h
forbidden devices '#include "../../kiv20/ttimer.h"' kiv20/ttimer.h
forbidden devices '#include "../firmware/bios.h"' pc/firmware/bios.h
forbidden devices '#include "../host/keys.h"' pc/host/keys.h
forbidden devices '#include "pc/monitor/monitor.h"' pc/monitor/monitor.h
forbidden base '#include "pc/devices/cpu.h"' pc/devices/cpu.h
forbidden base '# include "../devices/cpu.h"' pc/devices/cpu.h
forbidden host '#include "../monitor/monitor.h"' pc/monitor/monitor.h
forbidden monitor '#include "pc/firmware/bios.h"' pc/firmware/bios.h
forbidden firmware '#include "../../kiv20/tscreen.h"' kiv20/tscreen.h
forbidden devices '#include "pc/boot/boot.h"' pc/boot/boot.h
forbidden firmware '#include "pc/boot/boot.h"' pc/boot/boot.h
forbidden firmware '#include "../boot/dos_surface.cpp"' pc/boot/dos_surface.cpp

allowed devices '#include "pc/devices/cpu.h"'
allowed devices '#  include "pc/base/clock.h"'
allowed devices '#include "pc/dos.h"'
allowed devices '#include "cpu.h"'
allowed firmware '#include "pc/monitor/monitor.h"'
allowed boot '#include "pc/firmware/bios.h"'

[ $status -eq 0 ] && echo "each part compiles with its own headers and those below, and nothing else"
exit $status
