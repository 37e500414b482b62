#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Checks the facts in the documents that the tree can tell, so they cannot go
# stale unseen:
#   - README's count of test suites: the test programs in tests/;
#   - fuzz/README.md's count of fuzz targets: the targets fuzz/CMakeLists.txt
#     builds, each with its seeds in fuzz/corpus/<target>/;
#   - the version the documents name: the CMake project's, with a
#     CHANGELOG.md section of its own;
#   - every repository path a document names (in backticks or as a link)
#     exists.
# Prints each fact it finds wrong; exits 1 if there is one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
failures=0
wrong() { echo "check-docs: $*"; failures=$((failures + 1)); }

# A count in a document: digits or a number word up to twenty.
number() {
  local words=(zero one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen
               seventeen eighteen nineteen twenty) i
  [[ $1 =~ ^[0-9]+$ ]] && { echo "$1"; return; }
  for i in "${!words[@]}"; do [[ ${1,,} == "${words[$i]}" ]] && { echo "$i"; return; }; done
  echo "?"
}
# check_count FILE NOUN ACTUAL: every "<count> NOUN" in FILE says ACTUAL.
check_count() {
  local file=$1 noun=$2 actual=$3 said
  [[ -f $file ]] || return 0
  while read -r said; do
    [[ $(number "$said") == "$actual" ]] || wrong "$file says '$said $noun'; there are $actual"
  done < <(grep -oiE "\b[A-Za-z0-9]+ $noun\b" "$file" | awk '{ print $1 }' | grep -iE '^([0-9]+|one|two|three|four|five|six|seven|eight|nine|ten|eleven|twelve|thirteen|fourteen|fifteen|sixteen|seventeen|eighteen|nineteen|twenty)$' || true)
}

suites=$(find tests -name '*_test.cpp' | wc -l)
check_count README.md suites "$suites"
check_count tests/README.md suites "$suites"

targets=$(sed -n 's/^set(FUZZ_TARGETS \(.*\))$/\1/p' fuzz/CMakeLists.txt | wc -w)
corpora=$(find fuzz/corpus -mindepth 1 -maxdepth 1 -type d | wc -l)
[[ $targets -eq $corpora ]] || wrong "fuzz/CMakeLists.txt builds $targets targets; fuzz/corpus/ holds seeds for $corpora"
check_count fuzz/README.md "libFuzzer targets" "$corpora"
check_count README.md "libFuzzer targets" "$corpora"

version=$(sed -n 's/^project(ahci_raid_passthru VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
[[ -n $version ]] || wrong "CMakeLists.txt's project() names no version"
grep -q "^## \[$version\] - [0-9]\{4\}-[0-9]\{2\}-[0-9]\{2\}$" CHANGELOG.md || wrong "CHANGELOG.md has no section '## [$version] - DATE'"
while IFS=: read -r file said; do
  [[ $said == "$version" ]] || wrong "$file names version $said; the CMake project's is $version"
done < <(grep -oE 'ahci_raid_passthru[- ][0-9]+\.[0-9]+\.[0-9]+|version [0-9]+\.[0-9]+\.[0-9]+' \
           README.md docs/*.md tests/README.md qemu/README.md bench/README.md fuzz/README.md 2>/dev/null |
         sed -E 's/(ahci_raid_passthru[- ]|version )//')

# Paths: `a/b.ext` or ](a/b) in a document, relative to the root or to the
# document's folder. Build outputs, placeholders (words in capitals) and URLs
# are left out.
while IFS= read -r doc; do
  dir=$(dirname "$doc")
  while IFS= read -r path; do
    path=${path%%#*}
    [[ -z $path || $path == *'$'* || $path == *'<'* || $path == *'*'* || $path == build/* || $path == http* ]] && continue
    [[ $path =~ (^|[/-])[A-Z_]{3,}(/|-|$) ]] && continue  # a placeholder: VERSION, BUILD_DIR...
    [[ -e $path || -e $dir/$path ]] || wrong "$doc names $path, which does not exist"
  done < <( { grep -oE '`[A-Za-z0-9_.-]+/[A-Za-z0-9_./-]*`' "$doc" | tr -d '`' | grep -E '\.(sh|cpp|h|md|py|nsh|cmake|cfg|txt)$|/$' || true
              grep -oE '\]\([^)]+\)' "$doc" | sed -E 's/^\]\(//; s/\)$//' || true; } )
done < <(git ls-files '*.md' 2>/dev/null || find . -name '*.md' ! -path './build/*')

if [[ $failures -ne 0 ]]; then
  echo "check-docs: $failures facts in the documents are wrong"
  exit 1
fi
echo "check-docs: the documents' counts ($suites suites, $corpora fuzz targets), version $version and paths hold"
