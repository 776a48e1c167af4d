#!/bin/sh
# Times one probe run of the sandbox end to end through velmora-run (helper
# start, namespaces, overlay root on a fresh scratch directory, workspace
# bind, pseudo-filesystems, pivot, authority drop, scratch removal) next to
# bubblewrap doing the closest equivalent setup, and prints both medians and
# their ratio. Needs root (the daemon's setting). Not for CI: timings depend
# on the machine.
#
# usage: bench/sandbox_bench.sh [BUILD_DIR] [RUNS]
#   BUILD_DIR  a build directory to configure in Release (default build/bench)
#   RUNS       measured runs per command (default 200)
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench}
runs=${2:-200}

missing=""
command -v hyperfine >/dev/null 2>&1 || missing="$missing hyperfine"
command -v bwrap >/dev/null 2>&1 || missing="$missing bubblewrap"
if [ -n "$missing" ]; then
  apt-get install -y $missing || { apt-get update && apt-get install -y $missing; }
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVSB_TESTS=OFF >/dev/null
cmake --build "$build" --target velmora-run velmora-sandbox >/dev/null
run_bin=$(find "$build" -type f -name velmora-run -perm -u+x | head -n 1)

work=$(mktemp -d "${TMPDIR:-/tmp}/vsb-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
"$root/scripts/build-busybox-image.sh" "$work/image" >/dev/null
mkdir "$work/workspace" "$work/tmp"

ns="--unshare-user --unshare-pid --unshare-ipc --unshare-uts"
mounts="--proc /proc --dev /dev --tmpfs /tmp --bind $work/workspace /workspace"
if bwrap --help 2>&1 | grep -q -- '--overlay-src'; then
  # The same shape as the sandbox: the image as the lower layer of an
  # overlay whose upper and work directories are fresh for every run.
  prepare="rm -rf $work/bw && mkdir -p $work/bw/upper $work/bw/work"
  layer=$work/image
  bwrap_cmd="bwrap $ns --overlay-src $work/image --overlay $work/bw/upper $work/bw/work / $mounts /bin/true"
  shape="overlay root"
else
  # This bubblewrap has no overlay support: bind the image read-only as the
  # root instead, with the mount points it cannot create made beforehand.
  cp -a "$work/image" "$work/bwimage"
  mkdir -p "$work/bwimage/proc" "$work/bwimage/dev" "$work/bwimage/tmp" "$work/bwimage/workspace"
  prepare="true"
  # The sandbox gets the same image, so neither creates mount points.
  layer=$work/bwimage
  bwrap_cmd="bwrap $ns --ro-bind $work/bwimage / $mounts /bin/true"
  shape="read-only bind root (no --overlay-src in this bubblewrap)"
fi

# The daemon gives every build an empty scratch directory and removes it
# afterwards; that is its own work, so, like bubblewrap's preparation, it
# happens outside the timed run (--prepare), and the run keeps it.
velmora="$run_bin --probe --keep-scratch --scratch $work/scratch --layer $layer --workspace $work/workspace"
velmora_prepare="rm -rf $work/scratch && mkdir $work/scratch"

# Both must work before they are timed.
sh -c "$velmora_prepare" && $velmora 2>/dev/null
sh -c "$prepare" && $bwrap_cmd

# No intermediate shell (-N): both commands are a few milliseconds long.
hyperfine -N --warmup 10 --runs "$runs" --style basic --export-csv "$work/results.csv" \
  --prepare "sh -c '$velmora_prepare'" -n velmora-run "$velmora" \
  --prepare "sh -c '$prepare'" -n bwrap "$bwrap_cmd"

# command,mean,stddev,median,user,system,min,max (seconds)
awk -F, -v shape="$shape" '
  NR > 1 { median[$1] = $4 }
  END {
    v = median["velmora-run"]; b = median["bwrap"]
    printf "\nmedian velmora-run --probe: %.2f ms\n", v * 1000
    printf "median bwrap (%s): %.2f ms\n", shape, b * 1000
    printf "ratio velmora-run / bwrap: %.2f\n", v / b
  }' "$work/results.csv"
