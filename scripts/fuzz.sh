#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# The test command's fuzz stage. Builds the libFuzzer targets (clang, ASan +
# UBSan) in <build>/fuzz, then for each target replays every seed in
# fuzz/corpus/<target>/ and fuzzes on from them with a fixed random seed, so
# that a run repeats the same inputs and a new finding points at a change.
# With two targets side by side the stage lasts FUZZ_SECONDS: hostile_hba
# fuzzes all of it on one side, the other four share the other side
# (ata_pass_thru and scsi_pass_thru 3/10 each, device_path and
# component_name 2/10 each). Any finding (a crash, a sanitizer report, a
# broken invariant) fails the run; the input that caused it is kept in
# <build>/fuzz/findings/. Depth is the campaign's job:
# scripts/fuzz-campaign.sh.
#   FUZZ_SECONDS  the stage's length, seeds included (default 30)
#   JOBS          targets run side by side (default 2)
#   FUZZ_SEED     libFuzzer's random seed (default 1; 0 lets libFuzzer pick)
#   --build       only build the targets
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
seconds=${FUZZ_SECONDS:-30}
jobs=${JOBS:-2}
export FUZZ_SEED=${FUZZ_SEED:-1}
# target:tenths of FUZZ_SECONDS, in the order they start.
shares=(hostile_hba:10 ata_pass_thru:3 scsi_pass_thru:3 device_path:2 component_name:2)

bash "$root/scripts/install-deps.sh"
# libFuzzer and FuzzedDataProvider come with clang's runtime package.
resource=$(clang++ -print-resource-dir)
if [[ ! -e "$resource/include/fuzzer/FuzzedDataProvider.h" ]]; then
  major=$(clang++ -dumpversion | cut -d. -f1)
  sudo_cmd=""
  [[ $(id -u) -ne 0 ]] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "libclang-rt-$major-dev" >/dev/null
fi

out="$build/fuzz"
# Line tables only: a finding's stack keeps its file and line.
CXX=clang++ cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
  -DDRIVER_FUZZ=ON -DDRIVER_HOST_TESTS=OFF -DDRIVER_FIRMWARE=OFF >/dev/null
cmake --build "$out" -j"$jobs"
[[ "${1:-}" == "--build" ]] && exit 0

mkdir -p "$out/findings"
run_target() {
  local target=$1 out=$2 root=$3 seconds=$4
  local work="$out/corpus/$target" log="$out/$target.log" seeds
  # A fresh working corpus each run: the same seeds and the same random seed
  # give the same inputs.
  rm -rf "$work"
  mkdir -p "$work"
  seeds=$(find "$root/fuzz/corpus/$target" -type f | wc -l)
  if [[ $seeds -eq 0 ]]; then
    printf '%-16s no seeds in fuzz/corpus/%s\n' "$target" "$target"
    return 1
  fi
  if "$out/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len=1024 -len_control=0 -timeout=120 -seed="$FUZZ_SEED" \
      -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$out/findings/$target-" \
      "$work" "$root/fuzz/corpus/$target" >"$log" 2>&1; then
    # libFuzzer names the files it loaded, and runs every one before INITED.
    local loaded
    loaded=$(sed -n 's/^INFO: seed corpus: files: \([0-9]*\).*/\1/p' "$log" | head -n 1)
    if [[ "$loaded" != "$seeds" ]] || ! grep -q 'INITED' "$log"; then
      printf '%-16s replayed %s of its %s seeds (log %s)\n' "$target" "${loaded:-none}" "$seeds" "$log"
      return 1
    fi
    printf '%-16s %4s seeds replayed, %8s executions in %3s s, no finding\n' "$target" "$seeds" \
      "$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")" "$seconds"
  else
    printf '%-16s FINDING (log %s):\n' "$target" "$log"
    grep -E "FUZZ FINDING|ERROR|runtime error|SUMMARY|Test unit written" "$log" | head -20
    return 1
  fi
}
export -f run_target
for entry in "${shares[@]}"; do
  echo "${entry%%:*} $(( (seconds * ${entry##*:} + 9) / 10 ))"
done | xargs -P "$jobs" -L 1 bash -c 'run_target "$3" "$1" "$2" "$4"' _ "$out" "$root"
