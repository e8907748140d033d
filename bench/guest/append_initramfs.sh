#!/usr/bin/env bash
# Copies the test bed (kernel and initramfs) and appends a second archive holding tlbench.
#
#   append_initramfs.sh TLBENCH VMDIR OUTDIR  ->  OUTDIR/initramfs.cpio, OUTDIR/vmlinuz
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 TLBENCH VMDIR OUTDIR" >&2; exit 2; }
bench=$1 vm=$2 out=$3
mkdir -p "$out"
root=$(mktemp -d "$out/root.XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/usr/bin"
# Same C++ runtime as the daemon, which the first archive already carries.
objcopy --strip-debug "$bench" "$root/usr/bin/tlbench"
(cd "$root" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) >"$out/bench.cpio"
cat "$vm/initramfs.cpio" "$out/bench.cpio" >"$out/initramfs.cpio.tmp"
mv "$out/initramfs.cpio.tmp" "$out/initramfs.cpio"
rm -f "$out/bench.cpio"
cp "$vm/vmlinuz" "$out/vmlinuz"
