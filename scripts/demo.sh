#!/usr/bin/env bash
# The main job on a fresh machine: install what is missing, build the helper
# and the runner, make a busybox image layer, and run a real build command in
# a sandbox with it, end to end through the daemon protocol.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target velmora-sandbox velmora-run

work=$(mktemp -d /tmp/velmora-demo.XXXXXX)
trap 'rm -rf "$work"' EXIT
bash scripts/build-busybox-image.sh "$work/image" >/dev/null
mkdir -p "$work/workspace"
printf 'hello from the workspace\n' >"$work/workspace/input.txt"

echo "== velmora-sandbox refuses an invocation that no daemon makes:"
env -i build/release/src/bin/velmora-sandbox/velmora-sandbox --protocol=2:0000000000000000 || echo "(exit status $?)"

echo "== a build step in a sandbox:"
set +e
build/release/src/bin/velmora-run/velmora-run \
  --layer "$work/image" --workspace "$work/workspace" --env PATH=/bin --workdir /workspace -- \
  'echo "uid $(id -u) in $(pwd) as pid $$"; cat input.txt; ls /dev; wc -c input.txt > output.txt; exit 3'
status=$?
set -e
echo "== the build exited with status $status; it wrote to the workspace:"
cat "$work/workspace/output.txt"
