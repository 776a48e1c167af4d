#!/bin/sh
# Builds a small image layer for the sandbox from Debian's statically linked
# busybox: OUTDIR/bin/busybox, a symbolic link in OUTDIR/bin for every applet
# (bin/sh among them) and an empty OUTDIR/etc. The sandbox makes /proc, /dev,
# /tmp, /workspace and /etc/resolv.conf itself, so nothing else is needed.
# Running it again on the same OUTDIR changes nothing.
#
# usage: scripts/build-busybox-image.sh OUTDIR
set -eu

if [ "$#" -ne 1 ] || [ -z "$1" ]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
out=$1

# The image has no C library, so only the static build will do.
busybox_is_static() {
  dpkg-query -W -f='${Status}' busybox-static 2>/dev/null | grep -q 'install ok installed'
}
if [ ! -x /bin/busybox ] || ! busybox_is_static; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "$0: needs busybox-static installed (apt-get install busybox-static, as root)" >&2
    exit 1
  fi
  apt-get install -y busybox-static >&2 || { apt-get update >&2 && apt-get install -y busybox-static >&2; }
fi

mkdir -p "$out/bin" "$out/etc"
if ! cmp -s /bin/busybox "$out/bin/busybox"; then
  # Replace atomically, so that a sandbox using the layer never sees half a file.
  cp /bin/busybox "$out/bin/.busybox.new"
  chmod 0755 "$out/bin/.busybox.new"
  mv -f "$out/bin/.busybox.new" "$out/bin/busybox"
fi

for applet in $(/bin/busybox --list); do
  case "$applet" in
    busybox | */* | '') continue ;;
  esac
  link="$out/bin/$applet"
  if [ -L "$link" ] && [ "$(readlink "$link")" = busybox ]; then
    continue
  fi
  ln -sfn busybox "$link"
done
# /bin/sh is what the sandbox runs; make sure of it even if the applet list
# were to lack it.
[ -L "$out/bin/sh" ] || ln -sfn busybox "$out/bin/sh"
