#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Shows that a change leaves the shipping images alone: builds the two
# shipping images (ahci_raid_passthru.efi, ahci_raid_passthru_q35.efi) of git
# revision REV and of the working tree, the latter once with the debug image
# off and once with it on, and compares them byte for byte. Images linked
# before the link time stamp was fixed carry the time of their link, so the
# four bytes of TimeDateStamp in the PE header are left out of the
# comparison. Exits 0 only when every pair is the same.
# Usage: scripts/same-shipping-image.sh [REV]   (default HEAD)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rev=${1:-HEAD}
jobs=${JOBS:-2}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$root/scripts/install-deps.sh"

build() {  # build SOURCE_DIR BUILD_DIR [cmake options...]
  local src=$1 dir=$2
  shift 2
  cmake -S "$src" -B "$dir" -DDRIVER_HOST_TESTS=OFF "$@" >/dev/null
  cmake --build "$dir" -j"$jobs" --target ahci_raid_passthru ahci_raid_passthru_q35 >/dev/null
}

# Differing bytes of two images, TimeDateStamp (4 bytes at e_lfanew + 8) aside.
differing() {
  local pe
  pe=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
  { cmp -l "$1" "$2" 2>&1 || true; } | awk -v lo=$((pe + 9)) -v hi=$((pe + 12)) \
    '/EOF/ { n++; next } ($1 < lo || $1 > hi) { n++ } END { print n + 0 }'
}

mkdir -p "$work/rev"
git -C "$root" archive "$rev" | tar -x -C "$work/rev"
echo "building the shipping images of $rev ($(git -C "$root" rev-parse --short "$rev"))"
build "$work/rev" "$work/rev-build"
echo "building the shipping images of the working tree, debug image off, then on"
build "$root" "$work/off" -DDRIVER_DEBUG_LOG=OFF
build "$root" "$work/on" -DDRIVER_DEBUG_LOG=ON

status=0
for image in ahci_raid_passthru.efi ahci_raid_passthru_q35.efi; do
  for pair in "rev-build off" "off on"; do
    set -- $pair
    n=$(differing "$work/$1/$image" "$work/$2/$image")
    label="$image: $([[ $1 == rev-build ]] && echo "$rev" || echo "debug image off") vs $([[ $2 == on ]] && echo "debug image on" || echo "working tree")"
    if [[ $n -eq 0 ]]; then
      echo "same   $label ($(stat -c %s "$work/$2/$image") bytes, sha256 $(sha256sum < "$work/$2/$image" | cut -c1-16))"
    else
      echo "DIFFER $label: $n bytes"
      status=1
    fi
  done
done
exit $status
