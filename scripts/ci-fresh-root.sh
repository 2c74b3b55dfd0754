#!/usr/bin/env bash
# Runs the README's demo command as a newcomer would: in a fresh Debian 12
# minbase root, as root without sudo, from a copy of the checkout, and
# checks that the demo's pictures exist. The minbase root is made once with
# debootstrap and kept (VOREX_FRESH_ROOT_CACHE); every run works on a
# throw-away overlay of it, so nothing one run installs reaches the next.
# Needs root. Prints "fresh-root: demo passed" or "fresh-root: demo failed".
# With --full, proves the test command's set-up instead: scripts/setup-debian.sh
# in full, then every preset the test command builds configures with all its
# dependencies found, and the tools its stages call are there (nothing is
# built or run); prints "fresh-root: full set-up passed" or "... failed".
set -euo pipefail
cd "$(dirname "$0")/.."
checkout=$PWD
cache=${VOREX_FRESH_ROOT_CACHE:-/var/cache/vorex/bookworm-minbase}
mirror=${VOREX_DEBIAN_MIRROR:-http://deb.debian.org/debian}
security=${VOREX_DEBIAN_SECURITY_MIRROR:-${mirror%/*}/debian-security}
mode=demo
[ "${1:-}" = --full ] && mode=full

if [ ! -x "$cache/bin/bash" ]; then
  echo "fresh-root: making a Debian 12 minbase root in $cache (once) ..."
  rm -rf "$cache.new"
  mkdir -p "$(dirname "$cache")"
  debootstrap --variant=minbase bookworm "$cache.new" "$mirror" >/dev/null
  rm -rf "$cache"
  mv "$cache.new" "$cache"
fi

work=$(mktemp -d /var/tmp/vorex-fresh-root.XXXXXX)
root=$work/root
log=$work/$mode.log
mounted=()
unmount_all() {
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -R "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" 2>/dev/null || true; done
  rm -rf "$work"
}
trap unmount_all EXIT
mount_at() {  # mount arguments..., target last
  mount "$@"
  mounted+=("${!#}")
}

mkdir -p "$work/upper" "$work/scratch" "$root"
mount_at -t overlay overlay -o "lowerdir=$cache,upperdir=$work/upper,workdir=$work/scratch" "$root"
# The namespace scripts need / to be a mount point inside the chroot.
mount_at --bind "$root" "$root"
mount_at -t proc proc "$root/proc"
mount_at --rbind /dev "$root/dev"
mount --make-rslave "$root/dev"
mount_at --rbind /sys "$root/sys"
mount --make-rslave "$root/sys"
mkdir -p "$root/run/netns"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# debootstrap lists the release alone; an installed Debian 12 also takes its
# updates and security fixes, and without them apt here would pick older
# versions (Chromium among them) than a newcomer's machine gets.
cat >>"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm-updates main
deb $security bookworm-security main
EOF

# The checkout as git has it, without build trees or earlier outputs.
mkdir -p "$root/root/vorex"
git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$root/root/vorex"

# Run inside the root by --full. The configure logs stay in /root/configure.
full_check() {
  scripts/setup-debian.sh || return 1
  echo "set-up took $SECONDS s"
  mkdir -p /root/configure
  local preset tool
  for preset in vorex vorexd asan tsan fuzz win64 win32; do
    cmake --preset "$preset" >"/root/configure/$preset.log" 2>&1 || { echo "cmake --preset $preset failed"; return 1; }
    # A part whose dependencies are missing is skipped with a message, not an error.
    ! grep -E "^-- vorex: .* skipped|CMake Warning" "/root/configure/$preset.log" || return 1
  done
  dpkg-checkbuilddeps || return 1
  python3 -c "import numpy, pytest, matplotlib, open3d, PIL" || return 1
  for tool in /usr/lib/wine/wine64 qemu-i386 mono mcs idlc ddsperf tshark tcpdump chromium chromedriver curl \
    lintian valgrind debootstrap help2man dpkg-buildpackage git pgrep systemd-analyze; do
    command -v "$tool" >/dev/null || { echo "no $tool"; return 1; }
  done
}
if [ "$mode" = full ]; then
  started=$SECONDS
  status=0
  chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb \
    /bin/bash -c "$(declare -f full_check); cd /root/vorex && full_check" >"$log" 2>&1 || status=$?
  echo "fresh-root: the full set-up and its check took $((SECONDS - started)) s ($(grep -o 'set-up took [0-9]* s' "$log" || echo 'set-up failed'))"
  if [ "$status" -ne 0 ]; then
    echo "fresh-root: exit status $status; the last lines:"
    tail -n 40 "$log" | sed 's/^/    /'
    echo "fresh-root: full set-up failed"
    exit 1
  fi
  echo "fresh-root: full set-up passed"
  exit 0
fi

started=$SECONDS
status=0
chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb \
  /bin/bash -c 'cd /root/vorex && scripts/demo.sh /root/demo-output' >"$log" 2>&1 || status=$?
echo "fresh-root: the demo took $((SECONDS - started)) s (packages, build and tour)"

missing=()
for picture in profiles.csv profile.svg image.png capture.pcap scan.png scan.ply; do
  [ -s "$root/root/demo-output/$picture" ] || missing+=("$picture")
done
if [ "$status" -ne 0 ] || [ ${#missing[@]} -gt 0 ]; then
  echo "fresh-root: exit status $status; missing: ${missing[*]:-none}; the demo's last lines:"
  tail -n 40 "$log" | sed 's/^/    /'
  echo "fresh-root: demo failed"
  exit 1
fi
echo "fresh-root: pictures: $(cd "$root/root/demo-output" && ls | tr '\n' ' ')"
echo "fresh-root: demo passed"
