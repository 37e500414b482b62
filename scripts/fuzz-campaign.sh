#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# A fuzz campaign: deeper than the test command's fuzz stage. Every target
# runs from its seeds and from the corpus earlier campaigns grew, with a
# random seed of libFuzzer's choosing, two at a time under nice, for a share
# of CAMPAIGN_SECONDS (default 3600: an hour of fuzzing summed over the
# targets, half an hour on 2 cores). The shares follow where the driver's depth is:
# hostile_hba 22/60, ata_pass_thru and scsi_pass_thru 12/60 each,
# device_path 8/60, component_name 6/60.
# Prints, for each target, its seconds, executions, inputs per second, the
# coverage it reached (cov, ft) and its findings. Findings are kept in
# <build>/fuzz-campaign/findings/; the grown corpora in
# <build>/fuzz-campaign/corpus/<target>/ carry over to the next campaign.
# Nothing here writes fuzz/corpus/: a finding becomes a seed there and a
# test case by hand, once it is fixed.
#   CAMPAIGN_SECONDS  seconds of fuzzing summed over the targets (default 3600)
#   JOBS              targets side by side (default 2)
#   BUILD_DIR         build directory (default build); the targets are the
#                     test command's, built in <build>/fuzz
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
total=${CAMPAIGN_SECONDS:-3600}
jobs=${JOBS:-2}

BUILD_DIR="$build" JOBS="$jobs" bash "$root/scripts/fuzz.sh" --build >/dev/null
bin="$build/fuzz/fuzz"
out="$build/fuzz-campaign"
mkdir -p "$out/findings"

# target:share, longest first so that two lanes end together.
shares=(hostile_hba:22 ata_pass_thru:12 scsi_pass_thru:12 device_path:8 component_name:6)
campaign_target() {
  local target=$1 seconds=$2 bin=$CAMPAIGN_BIN out=$CAMPAIGN_OUT root=$CAMPAIGN_ROOT finding
  local work="$out/corpus/$target" log="$out/$target.log"
  mkdir -p "$work"
  if nice -n 10 "$bin/fuzz_$target" -max_total_time="$seconds" -max_len=1024 -len_control=0 -timeout=120 -seed=0 \
      -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$out/findings/$target-" \
      "$work" "$root/fuzz/corpus/$target" >"$log" 2>&1; then
    finding=none
  else
    finding="see $log"
  fi
  local runs rate cov ft
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  printf '| `%s` | %s | %s | %s | %s | %s | %s |\n' "$target" "$seconds" "${runs:-?}" "${rate:-?}" "${cov:-?}" \
    "${ft:-?}" "$finding"
}
export -f campaign_target
export CAMPAIGN_BIN=$bin CAMPAIGN_OUT=$out CAMPAIGN_ROOT=$root

echo "fuzz campaign: $total seconds of fuzzing in all, $jobs targets at a time, random seeds; logs in $out"
echo
echo "| target | seconds | executions | inputs/s | cov | ft | findings |"
echo "|---|---:|---:|---:|---:|---:|---|"
for entry in "${shares[@]}"; do
  echo "${entry%%:*} $(( total * ${entry##*:} / 60 ))"
done | xargs -P "$jobs" -L 1 bash -c 'campaign_target "$1" "$2"' _
if [[ -n $(ls -A "$out/findings") ]]; then
  echo
  echo "findings kept in $out/findings"
  exit 1
fi
