#!/usr/bin/env bash
# Copies the test bed (kernel and initramfs) and appends a second archive holding tlbench, strace
# when the host has it, and, when given, a second daemon to compare with (as
# /usr/sbin/tlusbd-baseline).
#
#   append_initramfs.sh TLBENCH VMDIR OUTDIR [BASELINE]  ->  OUTDIR/initramfs.cpio, OUTDIR/vmlinuz
set -euo pipefail
[ $# -eq 3 ] || [ $# -eq 4 ] || { echo "usage: $0 TLBENCH VMDIR OUTDIR [BASELINE]" >&2; exit 2; }
bench=$1 vm=$2 out=$3 baseline=${4:-}
mkdir -p "$out"
root=$(mktemp -d "$out/root.XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/usr/bin"
# Same C++ runtime as the daemon, which the first archive already carries.
objcopy --strip-debug "$bench" "$root/usr/bin/tlbench"
# USB/IP, for comparison (loaded by bench_run.py with insmod): the modules of the bed's kernel.
kver=$(cpio -i --to-stdout --quiet '*etc/tlvm-kernel' <"$vm/initramfs.cpio" 2>/dev/null || true)
if [ -n "$kver" ] && [ -d "/lib/modules/$kver/kernel/drivers/usb/usbip" ]; then
  mkdir -p "$root/lib/tlbench"
  for m in usbip-core usbip-host vhci-hcd; do
    cp "/lib/modules/$kver/kernel/drivers/usb/usbip/$m.ko" "$root/lib/tlbench/"
  done
fi
# The host's strace with the libraries it needs beyond the C runtime the first archive carries,
# for counting the daemon's system calls per request (bench_run.py); left out when not installed.
if strace=$(command -v strace); then
  cp "$strace" "$root/usr/bin/strace"
  ldd "$strace" | awk '$3 ~ /^\// { print $3 }' | while read -r lib; do
    case ${lib##*/} in libc.so.*|ld-linux*) continue ;; esac
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
fi
if [ -n "$baseline" ]; then
  mkdir -p "$root/usr/sbin"
  objcopy --strip-debug "$baseline" "$root/usr/sbin/tlusbd-baseline"
fi
(cd "$root" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) >"$out/bench.cpio"
cat "$vm/initramfs.cpio" "$out/bench.cpio" >"$out/initramfs.cpio.tmp"
mv "$out/initramfs.cpio.tmp" "$out/initramfs.cpio"
rm -f "$out/bench.cpio"
cp "$vm/vmlinuz" "$out/vmlinuz"
