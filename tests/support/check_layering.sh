#!/usr/bin/env bash
# Keeps the layers apart: programs -> kiv20 -> pc, no climbing include in the machine (whose
# parts the compiler keeps in their order), SDL only in the monitor's window program in pc/, Qt
# only in TALUN's folders.
# Prints every offending include and fails when there is one.
set -u
cd "${1:?usage: check_layering.sh PROJECT_DIR}" || exit 2
status=0
offend() {
  echo "$1"
  status=1
}

# The engine reads like the DOS code it is: the C/C++ standard library, the one header of the
# virtual PC, and its own headers.
while IFS= read -r line; do
  file=${line%%:*}
  header=$(sed -E 's/^[^#]*#include[[:space:]]*([<"][^>"]*[>"]).*/\1/' <<<"${line#*:}")
  case "$header" in
    '"pc/dos.h"') ;;
    \"*/*\") offend "$file: the engine includes $header" ;;
    \"*\") ;;
    \<*/*\>|\<*.h\>) offend "$file: the engine includes $header" ;;
  esac
done < <(grep -Hn '^[[:space:]]*#[[:space:]]*include' kiv20/*.h kiv20/*.cpp)

# The machine's parts are kept apart by the compiler: each part's include path holds only the
# roots of its own headers and of the parts below it (check_part_includes.sh plants the forbidden
# spellings). What a path could still do is climb out of the roots far enough to come back into
# the sources, so no include of the machine's may climb at all.
grep -rHn -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"][^">]*\.\./' --include='*.h' \
  --include='*.cpp' pc |
  while IFS= read -r hit; do echo "$hit: the machine includes by a path that climbs"; done |
  grep . && status=1

# Qt belongs to TALUN, SDL to the monitor's window program and its keys.
sources=(kiv20 pc TEST tests bench talun)
grep -rHn -E '#include[[:space:]]*<Q[A-Za-z]' --include='*.h' --include='*.cpp' "${sources[@]}" |
  grep -v -E '^(talun|tests/talun|bench/talun)/' |
  while IFS= read -r hit; do echo "$hit: Qt outside TALUN"; done | grep . && status=1
grep -rHn -E '#include[[:space:]]*[<"]SDL' --include='*.h' --include='*.cpp' "${sources[@]}" |
  grep -v -E '^pc/monitor/(window_main|sdl_scancodes)\.cpp:' |
  while IFS= read -r hit; do echo "$hit: SDL outside the monitor's window"; done | grep . && status=1

[ $status -eq 0 ] && echo "layers are apart"
exit $status
