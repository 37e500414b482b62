#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each one for a
# bounded time, starting from its seed corpus in fuzz/corpus/<target>/.
# Any finding (a crash, a sanitizer report, a broken invariant) fails the
# run; the input that caused it is kept in <build>/fuzz/findings/.
#   FUZZ_SECONDS  seconds per target (default 100)
#   JOBS          targets run side by side (default 2)
#   FUZZ_SEED     libFuzzer's random seed (default 1, so that a test run
#                 repeats the same inputs; 0 lets libFuzzer pick one)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
seconds=${FUZZ_SECONDS:-100}
jobs=${JOBS:-2}
export FUZZ_SEED=${FUZZ_SEED:-1}
targets=(ata_pass_thru scsi_pass_thru device_path component_name hostile_hba)

"$root/scripts/install-deps.sh"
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
CXX=clang++ cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDRIVER_FUZZ=ON -DDRIVER_HOST_TESTS=OFF -DDRIVER_FIRMWARE=OFF >/dev/null
cmake --build "$out" -j"$jobs"

mkdir -p "$out/findings"
run_target() {
  local target=$1 out=$2 root=$3 seconds=$4
  local work="$out/corpus/$target" log="$out/$target.log"
  mkdir -p "$work"
  if "$out/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len=1024 -len_control=0 -timeout=120 -seed="$FUZZ_SEED" \
      -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$out/findings/$target-" \
      "$work" "$root/fuzz/corpus/$target" >"$log" 2>&1; then
    printf '%-16s %10s executions, no finding\n' "$target" \
      "$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
  else
    printf '%-16s FINDING (log %s):\n' "$target" "$log"
    grep -E "FUZZ FINDING|ERROR|runtime error|SUMMARY|Test unit written" "$log" | head -20
    return 1
  fi
}
export -f run_target
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_target "$@"' _ {} "$out" "$root" "$seconds"
