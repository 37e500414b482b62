#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Every source and script carries the licence's SPDX line at its top (the
# first line, or the second after a #! line). Without arguments it prints
# each file that lacks it and fails if there is one; --add writes the line
# into each of them. Sources and scripts: C++ (.cpp, .h), shell (.sh, files
# starting with #!), CMake (CMakeLists.txt, .cmake), Python (.py), UEFI
# Shell scripts (.nsh) and GRUB configurations (.cfg); fuzz seeds are data.
# The files are those git knows or would add (ignored ones left out); outside
# a git checkout, every file below the root.
#   scripts/spdx.sh [--add]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
line="SPDX-License-Identifier: BSD-2-Clause-Patent"

files() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files --cached --others --exclude-standard
  else
    find . -type f ! -path './build/*' | sed 's|^\./||'
  fi | grep -v '^fuzz/corpus/' | sort -u
}
comment_of() {  # the comment leader for FILE, or nothing if it is neither source nor script
  case $1 in
    *.cpp|*.h) echo "//";;
    *.sh|*.cmake|*/CMakeLists.txt|CMakeLists.txt|*.py|*.nsh|*.cfg) echo "#";;
    *) [[ -f $1 ]] && head -c 2 "$1" | grep -q '^#!' && echo "#";;
  esac
}
has_line() {  # the line within the first two lines, the second only after #!
  local first second
  { IFS= read -r first || true; IFS= read -r second || true; } < "$1"
  [[ $first == *"$line"* ]] || { [[ $first == '#!'* && $second == *"$line"* ]]; }
}

add=0
[[ ${1:-} == --add ]] && add=1
missing=0
while IFS= read -r file; do
  [[ -f $file ]] || continue
  leader=$(comment_of "$file") || true
  [[ -n $leader ]] || continue
  has_line "$file" && continue
  if [[ $add -eq 1 ]]; then
    if head -c 2 "$file" | grep -q '^#!'; then
      sed -i "1a $leader $line" "$file"
    else
      sed -i "1i $leader $line" "$file"
    fi
    echo "added: $file"
  else
    echo "no SPDX line: $file"
    missing=1
  fi
done < <(files)
if [[ $missing -ne 0 ]]; then
  echo "spdx: the files above lack '$line' at their top; scripts/spdx.sh --add writes it"
  exit 1
fi
[[ $add -eq 1 ]] || echo "spdx: every source and script carries '$line'"
