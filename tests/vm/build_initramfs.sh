#!/usr/bin/env bash
# Builds the guest of the real-USB test bed: an initramfs with static busybox, the USB, gadget and
# network modules of the installed Debian kernel, the given tlusbd with every library it links
# (the sanitizer runtimes of an ASan+UBSan build among them), and the guest's init and
# configuration. The kernel image is copied beside it.
#
#   build_initramfs.sh TLUSBD OUTDIR   ->  OUTDIR/initramfs.cpio, OUTDIR/vmlinuz
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 TLUSBD OUTDIR" >&2
  exit 2
fi
tlusbd=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)

fail() {
  echo "build_initramfs: $*" >&2
  exit 1
}

[ -x "$tlusbd" ] || fail "no daemon at $tlusbd"
[ -x /bin/busybox ] || fail "/bin/busybox missing (package busybox-static; run scripts/setup)"
busybox_type=$(LC_ALL=C ldd /bin/busybox 2>&1 || true)
if ! grep -q 'not a dynamic' <<<"$busybox_type"; then
  fail "/bin/busybox is not static (package busybox-static; run scripts/setup)"
fi
for tool in depmod modprobe cpio ldd objcopy; do
  command -v "$tool" >/dev/null || fail "$tool missing (run scripts/setup)"
done

# The newest Debian kernel whose image and module index are both installed (the running kernel
# of a container need not be one of them).
kver=
for image in $(ls -1 /boot/vmlinuz-* 2>/dev/null | sort -V -r); do
  candidate=${image#/boot/vmlinuz-}
  if [ -f "/lib/modules/$candidate/modules.dep" ]; then
    kver=$candidate
    break
  fi
done
[ -n "$kver" ] || fail "no kernel image with modules (package linux-image-amd64; run scripts/setup)"

mkdir -p "$out"
root=$(mktemp -d "$out/root.XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,etc,proc,sys,dev,run,tmp,var/log,lib/modules}

cp /bin/busybox "$root/bin/busybox"
for applet in $(/bin/busybox --list-full); do
  [ "$applet" = bin/busybox ] && continue
  mkdir -p "$root/$(dirname "$applet")"
  [ -e "$root/$applet" ] || ln -s /bin/busybox "$root/$applet"
done

# Modules with their dependencies, in the kernel's own layout, indexed for the guest's modprobe.
modules=(configfs xhci_pci usb_storage sd_mod usbhid hid_generic virtio_pci virtio_net
  virtio_console evdev dummy_hcd libcomposite usb_f_ss_lb)
for m in "${modules[@]}"; do
  deps=$(modprobe -S "$kver" --show-depends "$m") || fail "module $m not found for kernel $kver"
  awk '$1 == "insmod" { print $2 }' <<<"$deps"
done | sort -u | while read -r ko; do
  mkdir -p "$root$(dirname "$ko")"
  cp "$ko" "$root$ko"
done
for index in modules.order modules.builtin modules.builtin.modinfo; do
  [ -f "/lib/modules/$kver/$index" ] && cp "/lib/modules/$kver/$index" "$root/lib/modules/$kver/"
done
# Class drivers that would take the audio device or the UAS disk before the daemon does.
for ko in snd-usb-audio uas; do
  if find "$root/lib/modules" -name "$ko.ko*" | grep -q .; then
    fail "module $ko got into the initramfs: the daemon must be the only driver of its device"
  fi
done
depmod -b "$root" "$kver"

# The daemon without its debug sections, and every library it links at the path ldd names.
objcopy --strip-debug "$tlusbd" "$root/usr/sbin/tlusbd"
libs=$(LC_ALL=C ldd "$tlusbd") || fail "ldd failed on $tlusbd"
grep -q 'not found' <<<"$libs" && fail "unresolved libraries of $tlusbd: $libs"
for lib in $(awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' <<<"$libs"); do
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done

# The guest's init sets the sanitizers' options when the daemon carries their runtime.
if grep -q 'libasan\.so' <<<"$libs"; then
  touch "$root/etc/tlvm-sanitized"
fi
install -m 0755 "$here/guest/init" "$root/init"
# Its PingTimeout keeps clients through long silences: behind a 50 MiB reply the emulated guest
# on a loaded host can take a client past the idle timeout, which is not what the bed tests.
install -m 0644 "$here/guest/tlusbd.conf" "$root/etc/tlusbd.conf"
echo "$kver" >"$root/etc/tlvm-kernel"

(cd "$root" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) \
  >"$out/initramfs.cpio.tmp"
mv "$out/initramfs.cpio.tmp" "$out/initramfs.cpio"
cp "/boot/vmlinuz-$kver" "$out/vmlinuz.tmp"
mv "$out/vmlinuz.tmp" "$out/vmlinuz"
echo "build_initramfs: kernel $kver, $(du -k "$out/initramfs.cpio" | cut -f1) KiB initramfs in $out"
