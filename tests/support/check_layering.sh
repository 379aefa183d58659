#!/usr/bin/env bash
# Keeps the layers apart: programs -> kiv20 -> pc, the machine's parts in their order, SDL only in the monitor's window program in pc/, Qt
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

# The machine knows nothing of the engine.
for f in pc/*/*.h pc/*/*.cpp pc/include/pc/*.h; do
  for h in $(ls kiv20/*.h 2>/dev/null | xargs -n1 basename); do
    grep -Hn "#include \"\(kiv20/\)\?$h\"" "$f" && offend "$f: the virtual PC includes an engine header"
  done
done

# The machine's parts build from the bottom up; a part includes only its own headers and those
# of the parts below it.
rank() {
  case $1 in
    base) echo 0 ;; devices) echo 1 ;; host) echo 2 ;; monitor) echo 3 ;; firmware) echo 4 ;;
    boot) echo 5 ;; *) echo 9 ;;
  esac
}
for f in pc/*/*.h pc/*/*.cpp; do
  part=$(cut -d/ -f2 <<<"$f")
  for used in $(grep -oE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"pc/[a-z_]+/' "$f" | sed -E 's#.*"pc/##; s#/$##'); do
    [ "$(rank "$used")" -le "$(rank "$part")" ] || offend "$f: the $part part includes a header of the higher $used part"
  done
done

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
