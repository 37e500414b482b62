#!/usr/bin/env bash
# Builds the benchmark application (a UEFI application) from bench/app and
# the QEMU fixture's platform pieces, with the driver image's freestanding
# compiler flags.
# Usage: bench/build-app.sh OUTPUT_DIR   (writes OUTPUT_DIR/bench.efi)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: build-app.sh OUTPUT_DIR}
mkdir -p "$out/obj"
cxx=$(command -v clang++ || command -v clang++-14)
link=$(command -v lld-link || command -v lld-link-14)

flags=(--target=x86_64-unknown-windows -std=c++20 -O2
       -ffreestanding -nostdlibinc -fno-exceptions -fno-rtti -fno-threadsafe-statics
       -mno-red-zone -fno-stack-protector -mno-stack-arg-probe -fshort-wchar
       -Wall -Wextra -Werror -Wno-unused-parameter
       -Wglobal-constructors -Werror=global-constructors -Wexit-time-destructors
       -I"$root")

objs=()
for src in "$root"/bench/app/*.cpp "$root"/qemu/fixture/support.cpp "$root"/qemu/fixture/stand_ins.cpp \
           "$root"/qemu/fixture/logical_view.cpp "$root"/platform/crt.fw.cpp; do
  obj="$out/obj/$(basename "${src%.cpp}").obj"
  "$cxx" "${flags[@]}" -c "$src" -o "$obj"
  objs+=("$obj")
done
"$link" /nologo /subsystem:efi_application /entry:BenchMain /nodefaultlib /dynamicbase /fixed:no \
        /opt:ref /machine:x64 /out:"$out/bench.efi" "${objs[@]}"
