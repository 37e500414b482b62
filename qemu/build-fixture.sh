#!/usr/bin/env bash
# Builds the platform fixture, a UEFI application, with the same freestanding
# compiler flags as the driver image.
# Usage: qemu/build-fixture.sh OUTPUT_DIR   (writes OUTPUT_DIR/fixture.efi)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: build-fixture.sh OUTPUT_DIR}
mkdir -p "$out/obj"
cxx=$(command -v clang++ || command -v clang++-14)
link=$(command -v lld-link || command -v lld-link-14)

flags=(--target=x86_64-unknown-windows -std=c++20 -O2
       -ffreestanding -nostdlibinc -fno-exceptions -fno-rtti -fno-threadsafe-statics
       -mno-red-zone -fno-stack-protector -mno-stack-arg-probe -fshort-wchar
       -Wall -Wextra -Werror -Wno-unused-parameter
       -Wglobal-constructors -Werror=global-constructors -Wexit-time-destructors
       -I"$root")

headers=("$root"/qemu/fixture/*.h "$root"/platform/efi.h "$root"/platform/efi_protocols.h "$root"/platform/platform.h)
newest_header=$(ls -t "${headers[@]}" | head -1)
objs=()
# The compiler runtime is the driver's own.
for src in "$root"/qemu/fixture/*.cpp "$root"/platform/crt.fw.cpp; do
  obj="$out/obj/$(basename "${src%.cpp}").obj"
  if [[ ! -e "$obj" || "$src" -nt "$obj" || "$newest_header" -nt "$obj" ]]; then
    echo "fixture: compiling $(basename "$src")"
    "$cxx" "${flags[@]}" -c "$src" -o "$obj"
  fi
  objs+=("$obj")
done
"$link" /nologo /subsystem:efi_application /entry:FixtureMain /nodefaultlib /dynamicbase /fixed:no \
        /opt:ref /machine:x64 /out:"$out/fixture.efi" "${objs[@]}"
