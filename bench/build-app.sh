#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Builds the benchmark application (a UEFI application) from bench/app and
# the QEMU fixture's platform pieces, with the driver image's freestanding
# compiler flags.
# Usage: bench/build-app.sh OUTPUT_DIR   (writes OUTPUT_DIR/bench.efi and boot-bench.efi)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: build-app.sh OUTPUT_DIR}
mkdir -p "$out/obj"
source "$root/qemu/freestanding.sh"

objs=()
for src in "$root"/bench/app/bench_main.cpp "$root"/qemu/fixture/support.cpp "$root"/qemu/fixture/stand_ins.cpp \
           "$root"/qemu/fixture/logical_view.cpp "$root"/platform/crt.fw.cpp; do
  obj="$out/obj/$(basename "${src%.cpp}").obj"
  "$cxx" "${flags[@]}" -c "$src" -o "$obj"
  objs+=("$obj")
done
"$link" /nologo /subsystem:efi_application /entry:BenchMain /nodefaultlib /dynamicbase /fixed:no \
        /opt:ref /machine:x64 /out:"$out/bench.efi" "${objs[@]}"

# The boot-load benchmark (bench/run-boot.sh): the same application set up
# the same way, then GRUB started on both controllers.
boot_objs=("${objs[@]:1}")
"$cxx" "${flags[@]}" -DBENCH_BOOT_LOAD -c "$root/bench/app/bench_main.cpp" -o "$out/obj/bench_main_boot.obj"
for src in "$root"/bench/app/boot_load.cpp "$root"/qemu/fixture/handover.cpp; do
  obj="$out/obj/$(basename "${src%.cpp}").obj"
  "$cxx" "${flags[@]}" -c "$src" -o "$obj"
  boot_objs+=("$obj")
done
"$link" /nologo /subsystem:efi_application /entry:BenchMain /nodefaultlib /dynamicbase /fixed:no \
        /opt:ref /machine:x64 /out:"$out/boot-bench.efi" "$out/obj/bench_main_boot.obj" "${boot_objs[@]}"
