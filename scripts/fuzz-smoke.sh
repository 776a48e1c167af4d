#!/usr/bin/env bash
# Builds the libFuzzer targets (CMake preset "fuzz") and runs each one for a
# bounded time over a scratch copy of its seed corpus. Exits non-zero when a
# target crashes, leaks, hangs or fails to build; the failing input is kept
# under build/fuzz/artifacts/.
#
#   VSB_FUZZ_CXX      clang++ to build with (default: the preset's clang++)
#   VSB_FUZZ_SECONDS  time per target (default 30)
#   VSB_FUZZ_RUNS     executions per target at most (default 2000000)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cxx=${VSB_FUZZ_CXX:-clang++}
seconds=${VSB_FUZZ_SECONDS:-30}
runs=${VSB_FUZZ_RUNS:-2000000}
build="$root/build/fuzz"
targets=(child_config)

if ! command -v "$cxx" >/dev/null; then
  echo "fuzz-smoke: $cxx not found (Debian: apt-get install clang libclang-rt-14-dev)" >&2
  exit 2
fi

cd "$root"
cmake --preset fuzz -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$build" --target "${targets[@]/%/_fuzz}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts="$build/artifacts"
mkdir -p "$artifacts"

status=0
for t in "${targets[@]}"; do
  cp -r "$root/fuzz/corpus/$t" "$work/$t"
  dict=()
  [[ -f "$root/fuzz/$t.dict" ]] && dict=(-dict="$root/fuzz/$t.dict")
  echo "fuzz-smoke: $t for ${seconds}s"
  if ! "$build/fuzz/${t}_fuzz" "${dict[@]}" -max_total_time="$seconds" -runs="$runs" -timeout=10 \
      -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 -artifact_prefix="$artifacts/$t-" \
      "$work/$t" 2>"$work/$t.log"; then
    tail -n 40 "$work/$t.log" >&2
    echo "fuzz-smoke: $t FAILED; input kept in $artifacts" >&2
    status=1
  else
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$work/$t.log" || true
  fi
done
exit "$status"
