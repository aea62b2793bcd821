#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine, and makes sure the kernel
# can run the i386 server. Quick when everything is present; installs (as root) what is missing.
set -euo pipefail

packages=(
  cmake make g++ g++-multilib
  libpython3.11-dev:amd64 libpython3.11-dev:i386 python3 python3-pytest
  pybind11-dev nlohmann-json3-dev uuid-dev:amd64
  googletest net-tools qemu-user-static
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

as_root() {
  if [[ $(id -u) -eq 0 ]]; then "$@"; else
    echo "setup: '$*' needs root; run it as root or install the packages by hand" >&2
    return 1
  fi
}

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    as_root dpkg --add-architecture i386
  fi
  as_root apt-get update -q
  # One call, so that Multi-Arch "same" packages get one version on both architectures.
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The server is an i386 program. Some kernels (VMs without 32-bit emulation) cannot execute it
# directly; there, register Debian's qemu-user-static as the handler for i386 executables, so the
# server still runs as a real i386 process, started like any other program.
probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT
printf 'int main(void){return 0;}\n' > "$probe_dir/probe.c"
gcc -m32 "$probe_dir/probe.c" -o "$probe_dir/probe"
if ! "$probe_dir/probe" 2>/dev/null; then
  binfmt=/proc/sys/fs/binfmt_misc
  [[ -e $binfmt/register ]] || as_root mount -t binfmt_misc binfmt_misc "$binfmt"
  if [[ ! -e $binfmt/tessel-i386 ]]; then
    echo "setup: this kernel cannot run i386 programs; registering qemu-i386-static for them"
    magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
    mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
    as_root sh -c "printf '%s' ':tessel-i386:M::$magic:$mask:/usr/bin/qemu-i386-static:F' > $binfmt/register"
  fi
  "$probe_dir/probe" || { echo "setup: i386 programs still cannot run here" >&2; exit 1; }
fi
