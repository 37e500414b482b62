#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Checks the facts in the documents that the tree can tell, so they cannot go
# stale unseen:
#   - every repository path a document names (in backticks or as a link),
#     and every one a comment of the code, the scripts or the CMake files
#     names, exists;
#   - every figure a document quotes from a test or the code (the timer read
#     counts, the dead timer's still reads, the limits) is the source's;
#   - every build option and cache variable of the CMake files, and every
#     environment variable the scripts read, is in docs/build.md;
#   - every fuzz target of fuzz/CMakeLists.txt has its seeds, its shares of
#     the fuzz stage and campaign, and its row in fuzz/README.md;
#   - a count of test programs or fuzz targets a document states is the
#     tree's (the documents name none: such counts change whenever a file is
#     added, and are derived here instead);
#   - the version the documents name is the CMake project's, and CHANGELOG.md
#     has an [Unreleased] section and one for that version.
# With --bench-host PATH (a ctest test of the host build) it checks instead
# that bench/README.md's register reads and writes per command are those
# the bench_host program at PATH counts.
# Prints each fact it finds wrong; exits 1 if there is one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
failures=0
wrong() { echo "check-docs: $*"; failures=$((failures + 1)); }
finish() {
  if [[ $failures -ne 0 ]]; then
    echo "check-docs: $failures facts in the documents are wrong"
    exit 1
  fi
  echo "check-docs: $1"
  exit 0
}

# A document's text on one line, so that a phrase may wrap; read once.
declare -A flat_text
flat_load() { [[ -v flat_text[$1] ]] || flat_text[$1]=$(tr -s '\n ' '  ' < "$1"); }
flat() { printf '%s\n' "${flat_text[$1]}"; }

# quoted NAME VALUE REGEX FILE...: every match of REGEX (extended) in the
# FILEs says VALUE, the figure being the match's last number (digits with
# commas, or 0x and hexadecimal digits); and there is at least one match, so
# a reworded phrase does not leave the figure unchecked.
quoted() {
  local name=$1 value=$2 regex=$3 file said seen=0
  shift 3
  [[ -n $value ]] || { wrong "$name: its source no longer states it (check-docs.sh reads it)"; return; }
  for file in "$@"; do
    flat_load "$file"
    while IFS= read -r said; do
      seen=1
      [[ ${said//,/} == "${value//,/}" || ${said,,} == "${value,,}" ]] || wrong "$file quotes $name as $said; the source says $value"
    done < <(flat "$file" | grep -oE "$regex" | sed -E 's/^/ /; s/.*[^0-9A-Fa-fx,](0x[0-9A-Fa-f]+|[0-9][0-9,]*[0-9]|[0-9]).*$/\1/' || true)
  done
  [[ $seen -eq 1 ]] || wrong "$name ($value): no document quotes it as '$regex' any more; change check-docs.sh with the text"
}

# source_value FILE REGEX: the first group of REGEX's first match in FILE.
source_value() { grep -m1 -oE "$2" "$1" | sed -E "s/^$2\$/\\1/" || true; }

if [[ ${1:-} == --bench-host ]]; then
  # bench_host small prints, per segment, the register accesses of its eight
  # commands.
  out=$("$2" small)
  per_command() {
    local segment=$1 kind=$2 total commands
    total=$(echo "$out" | sed -n "s/^SEGMENT $segment .*mmio_$kind=\([0-9]*\).*/\1/p")
    commands=$(echo "$out" | sed -n "s/^SEGMENT $segment commands=\([0-9]*\).*/\1/p")
    echo $((total / commands))
  }
  read4k="$(per_command read4k reads) / $(per_command read4k writes)"
  identify="$(per_command identify reads) / $(per_command identify writes)"
  said=$(grep -m1 -E '^\| register reads / writes' bench/README.md || true)
  [[ $said == *"| $read4k | $identify |"* ]] ||
    wrong "bench/README.md: '$said'; bench_host counts $read4k (READ DMA EXT) and $identify (IDENTIFY DEVICE)"
  finish "bench/README.md's register counts per command hold ($read4k, $identify)"
fi

# ---------------------------------------------------------------- counts
# A count in a document: digits or a number word up to twenty.
number() {
  local words=(zero one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen
               seventeen eighteen nineteen twenty) i
  [[ $1 =~ ^[0-9]+$ ]] && { echo "$1"; return; }
  for i in "${!words[@]}"; do [[ ${1,,} == "${words[$i]}" ]] && { echo "$i"; return; }; done
  echo "?"
}
# Every "<count> NOUN" in a document says the tree's count.
documents=$(git ls-files '*.md' 2>/dev/null || find . -name '*.md' ! -path './build/*')
programs=$(find tests -name '*_test.cpp' | wc -l)
targets=($(sed -n 's/^set(FUZZ_TARGETS \(.*\))$/\1/p' fuzz/CMakeLists.txt))
for doc in $documents; do
  flat_load "$doc"
  while read -r said noun; do
    case ${noun,,} in
      suites | "test programs") actual=$programs ;;
      *) actual=${#targets[@]} ;;
    esac
    [[ $(number "$said") == "$actual" ]] || wrong "$doc says '$said $noun'; there are $actual"
  done < <(flat "$doc" | grep -oiE "\b[A-Za-z0-9]+ (suites|test programs|libFuzzer targets|fuzz targets)\b" |
           grep -iE '^([0-9]+|one|two|three|four|five|six|seven|eight|nine|ten|eleven|twelve|thirteen|fourteen|fifteen|sixteen|seventeen|eighteen|nineteen|twenty) ' || true)
done

# ---------------------------------------------------------------- fuzz targets
[[ ${#targets[@]} -gt 0 ]] || wrong "fuzz/CMakeLists.txt: no set(FUZZ_TARGETS ...) line"
for target in "${targets[@]}"; do
  [[ -f fuzz/$target.cpp ]] || wrong "fuzz target $target: no fuzz/$target.cpp"
  [[ -d fuzz/corpus/$target ]] || wrong "fuzz target $target: no seeds in fuzz/corpus/$target/"
  for script in scripts/fuzz.sh scripts/fuzz-campaign.sh; do
    grep -qE "^shares=\(.*\b$target:[0-9]+" "$script" || wrong "fuzz target $target: no share in $script"
  done
  grep -qE "^\| \`$target\` \|" fuzz/README.md || wrong "fuzz target $target: no row in fuzz/README.md"
done
for corpus in fuzz/corpus/*/; do
  corpus=$(basename "$corpus")
  [[ " ${targets[*]} " == *" $corpus "* ]] || wrong "fuzz/corpus/$corpus/ holds seeds of no target in FUZZ_TARGETS"
done

# ---------------------------------------------------------------- version
version=$(sed -n 's/^project(ahci_raid_passthru VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
[[ -n $version ]] || wrong "CMakeLists.txt's project() names no version"
grep -q '^## \[Unreleased\]$' CHANGELOG.md || wrong "CHANGELOG.md has no section '## [Unreleased]'"
grep -q "^## \[$version\] - [0-9]\{4\}-[0-9]\{2\}-[0-9]\{2\}$" CHANGELOG.md || wrong "CHANGELOG.md has no section '## [$version] - DATE'"
while IFS=: read -r file said; do
  [[ $said == "$version" ]] || wrong "$file names version $said; the CMake project's is $version"
done < <(grep -oE 'ahci_raid_passthru[- ][0-9]+\.[0-9]+\.[0-9]+|version [0-9]+\.[0-9]+\.[0-9]+' \
           README.md docs/*.md tests/README.md qemu/README.md bench/README.md fuzz/README.md 2>/dev/null |
         sed -E 's/(ahci_raid_passthru[- ]|version )//')

# ---------------------------------------------------------------- figures
# Each figure from where the code or a test fixes it, then every phrase of
# the documents that quotes it.
n='([0-9][0-9,]*)'
quoted "the timer reads of Start on a ticking timer" \
  "$(source_value tests/pm_timer_behaviour_test.cpp 'kTickingStartReads = ([0-9]+)')" \
  "\`Start\` reads the timer $n times" docs/timing.md
quoted "the timer reads of the timed-out request on a ticking timer" \
  "$(source_value tests/pm_timer_behaviour_test.cpp 'kTickingRequestReads = ([0-9]+)')" \
  "the timed-out request $n times" docs/timing.md
quoted "the still reads that mean a dead timer" \
  "$(source_value platform/platform.h 'kPmTimerStillReads = ([0-9]+)')" \
  "\b$n (still )?reads\b" README.md docs/timing.md docs/board.md docs/glossary.md
quoted "the link polls of an empty port" \
  "$(source_value ahci/discovery.cpp 'kLinkPolls = ([0-9]+)')" \
  "\b$n (link )?polls" README.md bench/README.md
settle=$(source_value ahci/discovery.cpp 'kSettlePolls = ([0-9]+);')
quoted "discovery's wait for a settled task file, in seconds (1 ms polls)" "${settle:+$((settle / 1000))}" \
  "without BSY, DRQ, ERR \($n s\)" README.md
signature=$(source_value ahci/discovery.cpp 'kSignatureTimeout = ([0-9]+);')
quoted "discovery's wait for the signature, in seconds (100 ns units)" "${signature:+$((signature / 10000000))}" \
  "signature \($n s\)" README.md
quoted "the transfer limit in sectors" \
  "$(source_value passthru/ata_pass_thru.cpp 'kSmallLimitSectors = ([0-9]+)')" \
  "\b$n sectors a request" README.md
quoted "the transfer limit in sectors of a disk that needs 48-bit addresses" \
  "$(source_value passthru/ata_pass_thru.cpp 'kLargeLimitSectors = ([0-9]+)')" \
  "\($n on a disk that needs" README.md
quoted "the command table's PRD entries" \
  "$(source_value ahci/ahci.h 'kMaxPrdEntries = ([0-9]+)')" \
  "room for $n PRD entries" README.md
list=$(source_value ahci/ahci.h 'kCommandListBytes = ([0-9]+);')
quoted "each port's command list, in KiB" "${list:+$((list / 1024))}" "at p × $n KiB" docs/sharing.md
quoted "the most ports the driver serves" \
  "$(source_value ahci/ahci.h 'kMaxPorts = ([0-9]+)')" \
  "(token 301|port 0|served ports)[^.]{0,40}at most $n\b" README.md docs/glossary.md
quoted "the default PM timer port" \
  "$(source_value CMakeLists.txt 'set\(PM_TIMER_PORT_DEFAULT (0x[0-9A-Fa-f]+)\)')" \
  "\`PM_TIMER_PORT\`[^.|]{0,30}default (0x[0-9A-Fa-f]+)" README.md docs/board.md
limit=$(source_value CMakeLists.txt 'set\(FIRMWARE_FILE_LIMIT ([0-9]+) CACHE')
quoted "the firmware file limit in bytes" "$limit" "\| \`FIRMWARE_FILE_LIMIT\` \| \`$n\`" docs/build.md
quoted "the firmware file limit in KiB" "$(( ${limit:-0} / 1024 ))" \
  "(firmware file (over|larger than) |\()$n KiB" README.md docs/board.md docs/testing.md

# ---------------------------------------------------------------- build options
# Every option() and CACHE variable of the CMake files, and every variable a
# script takes from the environment with a default, in docs/build.md.
build_md=$(< docs/build.md)
while IFS= read -r name; do
  [[ $build_md == *"\`$name\`"* ]] || wrong "docs/build.md names no build option $name (CMakeLists.txt)"
done < <(cat CMakeLists.txt */CMakeLists.txt 2>/dev/null |
         sed -nE 's/^ *option\(([A-Z][A-Z0-9_]*) .*/\1/p; s/^ *set\(([A-Z][A-Z0-9_]*) .* CACHE .*/\1/p' | sort -u)
while IFS= read -r name; do
  [[ $build_md == *"\`$name\`"* ]] || wrong "docs/build.md names no environment variable $name (the scripts read it)"
done < <(git ls-files '*.sh' | xargs -r grep -ohE '\$\{[A-Z][A-Z0-9_]*:?[-=]' | sed -E 's/^\$\{([A-Z0-9_]+).*/\1/' | sort -u)

# ---------------------------------------------------------------- paths
# placeholder PATH: a word in capitals stands for a name (VERSION, BUILD_DIR,
# NAME_test.cpp), or the path is a glob, a variable or a build output.
placeholder() {
  [[ -z $1 || $1 == *'$'* || $1 == *'<'* || $1 == *'*'* || $1 == *'{'* || $1 == build/* || $1 == http* ]] && return 0
  local words=${1//README/}
  words=${words//LICENSE/}
  words=${words//CHANGELOG/}
  [[ $words =~ (^|[/_.-])[A-Z][A-Z_]{2,}([/_.-]|$) ]]
}
# Documents: `a/b.ext`, relative to the root or the document; a link
# ](a/b), relative to the document, as a reader's browser follows it.
for doc in $documents; do
  dir=$(dirname "$doc")
  while IFS= read -r path; do
    placeholder "$path" && continue
    [[ -e $path || -e $dir/$path ]] || wrong "$doc names $path, which does not exist"
  done < <(grep -oE '`[A-Za-z0-9_.-]+/[A-Za-z0-9_./-]*`' "$doc" | tr -d '`' | grep -E '\.(sh|cpp|h|md|py|nsh|cmake|cfg|txt)$|/$' || true)
  while IFS= read -r path; do
    path=${path%%#*}
    placeholder "$path" && continue
    [[ -e $dir/$path ]] || wrong "$doc links to $path, which is not there from $dir/"
  done < <(grep -oE '\]\([^)]+\)' "$doc" | sed -E 's/^\]\(//; s/\)$//' || true)
done
# Comments: a path into one of the tree's folders, after // in C++ and after
# a # that starts a comment in the scripts and CMake files, relative to the
# root or to the file.
folders=$(git ls-files | sed -n 's|^\([^/.][^/]*\)/.*|\1|p' | sort -u | paste -sd'|')
while IFS=$'\t' read -r file path; do
  placeholder "$path" && continue
  [[ -e $path || -e $(dirname "$file")/$path ]] || wrong "$file names $path in a comment, which does not exist"
done < <(git ls-files '*.cpp' '*.h' '*.sh' '*.cmake' 'CMakeLists.txt' '*/CMakeLists.txt' '*.py' | xargs -r awk -v folders="$folders" '
  function comment(line) {
    if (FILENAME ~ /\.(cpp|h)$/) {
      if (index(line, "//")) return substr(line, index(line, "//") + 2)
      return line ~ /^ *\*/ ? line : ""
    }
    return match(line, /(^|[ \t])#[ \t]/) ? substr(line, RSTART + RLENGTH) : ""
  }
  {
    c = " " comment($0)
    re = "[^A-Za-z0-9_./-](\\./)?(" folders ")/[A-Za-z0-9_./*<>${}-]*"
    while (match(c, re)) {
      p = substr(c, RSTART + 1, RLENGTH - 1)
      c = substr(c, RSTART + RLENGTH)
      sub(/^\.\//, "", p)
      sub(/[.-]+$/, "", p)
      # A glob or a name to fill in: qemu/run-*.sh, fuzz/corpus/<target>/.
      if (p !~ /[*<>${}]/) print FILENAME "\t" p
    }
  }' | sort -u)

finish "the documents' paths, figures, build options, fuzz targets ($programs test programs, ${#targets[@]} fuzz targets), version $version and the comments' paths hold"
