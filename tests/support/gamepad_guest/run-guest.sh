#!/bin/sh
# Boots the installed Debian kernel under QEMU's software emulation with a small
# initramfs (busybox, evdev and uinput, the given programs with the libraries ldd
# lists, libmicrohttpd, the XKB data and the C.UTF-8 locale; udev's daemon with its
# input rule and libinput's debug-events tool where the host has them) whose /init
# starts udevd and runs
#   GUEST DAEMON [SDL_PROBE]
# with BM_GUEST_LIBINPUT naming the tool (and BM_GUEST_SCENARIO as this script was
# given it), and powers off. The guest's output is WORK/serial.log; the exit status is
# GUEST's (through QEMU's isa-debug-exit), 77 when the test cannot run here (the
# reason on the first line), 70 when the guest ended some other way.
#
# usage: run-guest.sh WORK DAEMON GUEST [SDL_PROBE]
set -eu

work=$1
daemon=$2
guest=$3
probe=${4:-}

skip() {
  echo "SKIP: $*"
  exit 77
}

kernel=$(ls /boot/vmlinuz-* 2>/dev/null | sort -V | tail -n 1)
[ -n "$kernel" ] || skip "no kernel in /boot (install linux-image-amd64)"
version=${kernel#/boot/vmlinuz-}
moddir=/lib/modules/$version
[ -d "$moddir" ] || skip "no $moddir"
command -v qemu-system-x86_64 >/dev/null || skip "no qemu-system-x86_64 (install qemu-system-x86)"
[ -f /usr/share/qemu/qboot.rom ] || skip "no /usr/share/qemu/qboot.rom"
busybox=$(command -v busybox || true)
[ -n "$busybox" ] || skip "no busybox (install busybox-static)"
command -v cpio >/dev/null || skip "no cpio"
command -v xz >/dev/null || skip "no xz (install xz-utils)"
[ "$(id -u)" = 0 ] || skip "not root: the initramfs needs a console device node"
# By pattern: the modules may come compressed on other kernel builds.
uinput_ko=$(find "$moddir" -name 'uinput.ko*' | head -n 1)
evdev_ko=$(find "$moddir" -name 'evdev.ko*' | head -n 1)
[ -n "$uinput_ko" ] && [ -n "$evdev_ko" ] || skip "no uinput or evdev module under $moddir"
# libinput takes only the devices udev has classified (its input_id builtin); the
# uinput scenario fails without them, the gamepad scenario does not need them.
udevd=/lib/systemd/systemd-udevd
[ -x "$udevd" ] || udevd=
libinput_events=/usr/libexec/libinput/libinput-debug-events
[ -x "$libinput_events" ] && [ -n "$udevd" ] || libinput_events=

mkdir -p "$work"
# The bzImage's payload as a plain ELF (booted through PVH): emulation then skips
# the decompression. Kept per kernel version.
vmlinux=$work/vmlinux-$version
if [ ! -s "$vmlinux" ]; then
  offset=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$kernel" | head -n 1 | cut -d: -f1)
  [ -n "$offset" ] || skip "the kernel image holds no xz payload"
  tail -c +$((offset + 1)) "$kernel" | xz -dc >"$vmlinux.part" 2>/dev/null || true
  mv "$vmlinux.part" "$vmlinux"
fi

root=$work/root
rm -rf "$root"
mkdir -p "$root/bin" "$root/dev" "$root/proc" "$root/sys" "$root/tmp" "$root/run" \
  "$root/lib/modules" "$root/usr/share/X11" "$root/usr/lib/udev/rules.d"
cp "$busybox" "$root/bin/busybox"
for applet in sh mount insmod ip hostname dd printf poweroff mv sleep cat seq env mkdir; do
  ln -s busybox "$root/bin/$applet"
done
for module in "$uinput_ko" "$evdev_ko"; do
  name=$(basename "$module")
  case $name in
    *.xz) xz -dc "$module" >"$root/lib/modules/${name%.xz}" ;;
    *.zst) zstd -qdc "$module" >"$root/lib/modules/${name%.zst}" ;;
    *) cp "$module" "$root/lib/modules/$name" ;;
  esac
done
mknod "$root/dev/console" c 5 1
cp -r /usr/share/X11/xkb "$root/usr/share/X11/xkb"
# Key names are upper-cased in C.UTF-8, as on any installed system.
if [ -d /usr/lib/locale/C.utf8 ]; then
  mkdir -p "$root/usr/lib/locale"
  cp -r /usr/lib/locale/C.utf8 "$root/usr/lib/locale/C.utf8"
fi

if [ -n "$libinput_events" ]; then
  cp /usr/lib/udev/rules.d/60-input-id.rules "$root/usr/lib/udev/rules.d/"
  [ -d /usr/share/libinput ] && mkdir -p "$root/usr/share" &&
    cp -r /usr/share/libinput "$root/usr/share/libinput"
fi

# Every library ldd lists for a program or library, at their host paths.
copy_libraries() {
  for lib in $(ldd "$1" | grep -o '/[^ ]*'); do
    [ -e "$root$lib" ] && continue
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
}
for program in "$daemon" "$guest" $probe $udevd $libinput_events; do
  cp "$program" "$root/bin/"
  copy_libraries "$program"
done
# The daemon opens libmicrohttpd with dlopen (the controller page), so ldd does not
# list it: it goes to its host path too.
mhd=$(ldconfig -p | sed -n 's/.*libmicrohttpd\.so\.12 .*=> //p' | head -n 1)
if [ -n "$mhd" ]; then
  mkdir -p "$root$(dirname "$mhd")"
  cp -L "$mhd" "$root$mhd"
  copy_libraries "$mhd"
fi

probe_arg=
[ -n "$probe" ] && probe_arg=/bin/$(basename "$probe")
udev_start=
libinput_env=
if [ -n "$libinput_events" ]; then
  # udevd is ready once its control socket is there.
  udev_start="/bin/systemd-udevd --daemon
for i in \$(seq 100); do [ -S /run/udev/control ] && break; sleep 0.1; done"
  libinput_env="BM_GUEST_LIBINPUT=/bin/$(basename "$libinput_events")"
fi
[ -n "${BM_GUEST_SCENARIO:-}" ] && libinput_env="$libinput_env BM_GUEST_SCENARIO=$BM_GUEST_SCENARIO"
cat >"$root/init" <<EOF
#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs run /run
mkdir -p /dev/pts
mount -t devpts devpts /dev/pts
insmod /lib/modules/evdev.ko
insmod /lib/modules/uinput.ko
ip link set lo up
hostname guest
$udev_start
$libinput_env /bin/$(basename "$guest") /bin/$(basename "$daemon") $probe_arg >/dev/console 2>&1
rc=\$?
printf "\\\\\$(printf %o \$rc)" | dd of=/dev/port bs=1 seek=244 count=1 2>/dev/null
poweroff -f
EOF
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet) >"$work/initrd.cpio"

rm -f "$work/serial.log"
status=0
# A hang catcher, not a speed check: a sanitizer build on a loaded machine takes
# about a minute.
timeout 270 qemu-system-x86_64 -accel tcg -m 512 -nodefaults -display none -no-reboot \
  -bios /usr/share/qemu/qboot.rom -kernel "$vmlinux" -initrd "$work/initrd.cpio" \
  -append "console=ttyS0 quiet panic=-1 rdinit=/init mitigations=off nokaslr tsc=reliable no_timer_check 8250.nr_uarts=1" \
  -device isa-debug-exit,iobase=0xf4,iosize=0x04 -serial "file:$work/serial.log" || status=$?
# isa-debug-exit: QEMU exits with code * 2 + 1.
if [ $((status % 2)) -eq 1 ]; then
  exit $(((status - 1) / 2))
fi
echo "the guest ended without a verdict (QEMU status $status)"
exit 70
