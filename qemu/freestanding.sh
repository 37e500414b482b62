# SPDX-License-Identifier: BSD-2-Clause-Patent
# Sourced by the scripts that build UEFI images of their own (the QEMU
# fixture, the platform stand-in, the benchmark application): the compiler,
# the linker and the driver image's freestanding compiler flags. Needs $root,
# the project's top folder.
cxx=$(command -v clang++ || command -v clang++-14)
link=$(command -v lld-link || command -v lld-link-14)

flags=(--target=x86_64-unknown-windows -std=c++20 -O2
       -ffreestanding -nostdlibinc -fno-exceptions -fno-rtti -fno-threadsafe-statics
       -mno-red-zone -fno-stack-protector -mno-stack-arg-probe -fshort-wchar
       -Wall -Wextra -Werror -Wno-unused-parameter
       -Wglobal-constructors -Werror=global-constructors -Wexit-time-destructors
       -I"$root")
