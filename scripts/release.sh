#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# The release archive: builds ahci_raid_passthru-VERSION.zip (VERSION: the
# CMake project's version) holding the shipping image, the q35 image, the PI
# firmware file and volume, the two debug images (debug console, UART; both
# with the shipping image's timer port), LICENSE, CHANGELOG.md,
# docs/board.md (with the two documents it links) and SHA256SUMS, then
# unpacks it and checks every checksum.
# The archive is the same bytes wherever and whenever it is built from the
# same sources: fixed file times and modes, a fixed order, no owner fields.
#   BUILD_DIR   where the builds and the archive go: BUILD_DIR/release-archive
#               (default build)
#   IMAGES_DIR  a firmware build directory of this project to take the
#               shipping and q35 images, .ffs and .fv from (built there
#               first, at the default timer port); default
#               BUILD_DIR/release-archive/images
#   JOBS        parallel jobs (default 2)
#   --check     also builds the archive from a copy of the checkout's files
#               in another directory, from scratch, and fails unless the two
#               archives are the same bytes
# Usage: scripts/release.sh [--check]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
jobs=${JOBS:-2}
mkdir -p "$build"
out=$(cd "$build" && pwd)/release-archive
images=${IMAGES_DIR:-$out/images}

bash "$root/scripts/install-deps.sh"
if ! command -v zip >/dev/null 2>&1 || ! command -v unzip >/dev/null 2>&1; then
  sudo_cmd=""
  [[ $(id -u) -ne 0 ]] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq zip unzip >/dev/null
fi

# The firmware images at the defaults (-U drops a timer port set before, so
# the default comes back).
cmake -S "$root" -B "$images" -DDRIVER_HOST_TESTS=OFF -DDRIVER_FIRMWARE=ON -UPM_TIMER_PORT >/dev/null
cmake --build "$images" -j"$jobs" --target ahci_raid_passthru ahci_raid_passthru_q35 \
  ahci_raid_passthru_firmware_file >/dev/null
cache() { sed -n "s/^$1:[A-Z]*=//p" "$images/CMakeCache.txt"; }
version=$(cache CMAKE_PROJECT_VERSION)
timer_port=$(cache PM_TIMER_PORT)
[[ -n $version && -n $timer_port ]] || { echo "release: no version or timer port in $images/CMakeCache.txt"; exit 1; }

# The debug images, one build directory each.
for output in debugcon uart; do
  cmake -S "$root" -B "$out/debug-$output" -DDRIVER_HOST_TESTS=OFF -DDRIVER_FIRMWARE=ON -DDRIVER_DEBUG_LOG=ON \
    -DDEBUG_LOG_OUTPUT="$output" -DDEBUG_LOG_IO_PORT= -DDEBUG_LOG_PM_TIMER_PORT="$timer_port" >/dev/null
  cmake --build "$out/debug-$output" -j"$jobs" --target ahci_raid_passthru_debug >/dev/null
done

name=ahci_raid_passthru-$version
stage=$out/stage/$name
rm -rf "$out/stage"
mkdir -p "$stage"
cp "$images/ahci_raid_passthru.efi" "$images/ahci_raid_passthru_q35.efi" \
   "$images/ahci_raid_passthru.ffs" "$images/ahci_raid_passthru.fv" "$stage/"
cp "$out/debug-debugcon/ahci_raid_passthru_debug.efi" "$stage/ahci_raid_passthru_debug_debugcon.efi"
cp "$out/debug-uart/ahci_raid_passthru_debug.efi" "$stage/ahci_raid_passthru_debug_uart.efi"
cp "$root/LICENSE" "$root/CHANGELOG.md" "$stage/"
mkdir -p "$stage/docs"
cp "$root/docs/board.md" "$root/docs/build.md" "$root/docs/glossary.md" "$stage/docs/"
(cd "$stage" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort | xargs sha256sum > SHA256SUMS)

# Fixed modes and times (1 January 2026, UTC), names in a fixed order, and
# zip's -X: no owner or extra time fields.
find "$out/stage" -type d -exec chmod 755 {} +
find "$out/stage" -type f -exec chmod 644 {} +
find "$out/stage" -exec touch -h -d '2026-01-01 00:00:00 UTC' {} +
archive=$out/$name.zip
rm -f "$archive"
(cd "$out/stage" && find "$name" | LC_ALL=C sort | TZ=UTC zip -X -D -q -@ "$archive")

# The archive as a user gets it: unpacked, every checksum checked.
rm -rf "$out/unpacked"
mkdir -p "$out/unpacked"
unzip -q "$archive" -d "$out/unpacked"
(cd "$out/unpacked/$name" && sha256sum --quiet -c SHA256SUMS)
echo "release: $archive ($(stat -c %s "$archive") bytes), $(($(wc -l < "$stage/SHA256SUMS"))) files checked against SHA256SUMS:"
unzip -Z1 "$archive" | sed 's/^/  /'

[[ ${1:-} == --check ]] || exit 0

# The same archive from a copy of the sources in another directory, every
# build from scratch.
copy=$out/copy
rm -rf "$copy"
mkdir -p "$copy/src"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$root" && git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf -) | tar -xf - -C "$copy/src"
else
  (cd "$root" && tar --exclude=./build -cf - .) | tar -xf - -C "$copy/src"
fi
env -u IMAGES_DIR BUILD_DIR="$copy/build" JOBS="$jobs" bash "$copy/src/scripts/release.sh" >/dev/null
again=$copy/build/release-archive/$name.zip
if cmp -s "$archive" "$again"; then
  echo "release: reproducible: built again from $copy/src, from scratch, the same bytes (sha256 $(sha256sum "$archive" | cut -c1-16)...)"
else
  echo "release: NOT reproducible: $archive and $again differ:"
  diff <(cd "$out/unpacked/$name" && cat SHA256SUMS) \
       <(unzip -p "$again" "$name/SHA256SUMS") || true
  exit 1
fi
