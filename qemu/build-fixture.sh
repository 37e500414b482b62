#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Builds the platform fixture, a UEFI application, and the platform stand-in
# the UEFI Shell loads, a boot-service driver made of the fixture's stand-in
# parts, with the same freestanding compiler flags as the driver image.
# Usage: qemu/build-fixture.sh OUTPUT_DIR
#   (writes OUTPUT_DIR/fixture.efi, OUTPUT_DIR/standin.efi and the board
#   loaders OUTPUT_DIR/fvload.efi and OUTPUT_DIR/bootreport.efi)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: build-fixture.sh OUTPUT_DIR}
mkdir -p "$out/obj"
source "$root/qemu/freestanding.sh"

headers=("$root"/qemu/fixture/*.h "$root"/qemu/standin/*.h "$root"/qemu/ways-in/*.h "$root"/platform/efi.h "$root"/platform/efi_protocols.h "$root"/platform/platform.h)
newest_header=$(ls -t "${headers[@]}" | head -1)
# compile SOURCE: the object's path in $obj
compile() {
  obj="$out/obj/$(basename "${1%.cpp}").obj"
  if [[ ! -e "$obj" || "$1" -nt "$obj" || "$newest_header" -nt "$obj" ]]; then
    echo "fixture: compiling $(basename "$1")"
    "$cxx" "${flags[@]}" -c "$1" -o "$obj"
  fi
}
objs=()
# The compiler runtime is the driver's own.
for src in "$root"/qemu/fixture/*.cpp "$root"/platform/crt.fw.cpp; do
  compile "$src"
  objs+=("$obj")
done
"$link" /nologo /subsystem:efi_application /entry:FixtureMain /nodefaultlib /dynamicbase /fixed:no \
        /opt:ref /machine:x64 /out:"$out/fixture.efi" "${objs[@]}"

# The stand-in: the fixture's runtime and stand-in parts, and its own entry.
standin_objs=()
for src in "$root"/qemu/standin/*.cpp; do
  compile "$src"
  standin_objs+=("$obj")
done
for part in support stand_ins logical_view handover crt.fw; do standin_objs+=("$out/obj/$part.obj"); done
"$link" /nologo /subsystem:efi_boot_service_driver /entry:StandInMain /nodefaultlib /dynamicbase /fixed:no \
        /opt:ref /machine:x64 /out:"$out/standin.efi" "${standin_objs[@]}"

# The board loaders (qemu/ways-in/): an application that hands the driver's
# firmware volume to the DXE core, and a driver that tells what the boot
# manager loaded from Driver#### options. The fixture's runtime serves both.
for part in fvload bootreport; do compile "$root/qemu/ways-in/$part.cpp"; done
"$link" /nologo /subsystem:efi_application /entry:FvLoadMain /nodefaultlib /dynamicbase /fixed:no \
        /opt:ref /machine:x64 /out:"$out/fvload.efi" "$out/obj/fvload.obj" "$out/obj/support.obj" "$out/obj/crt.fw.obj"
"$link" /nologo /subsystem:efi_boot_service_driver /entry:BootReportMain /nodefaultlib /dynamicbase /fixed:no \
        /opt:ref /machine:x64 /out:"$out/bootreport.efi" "$out/obj/bootreport.obj" "$out/obj/support.obj" "$out/obj/crt.fw.obj"
