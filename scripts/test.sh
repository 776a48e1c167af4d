#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the release build's
# unit and integration tests, the same tests again with everything (the helper
# included) built with ASan+UBSan, a short fuzz run of every parser of outside
# input, and the format and lint checks.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc)

echo "== release build and all tests"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"

echo "== all tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

echo "== fuzz smoke run"
bash scripts/fuzz-smoke.sh

echo "== format and lint"
bash scripts/lint.sh
