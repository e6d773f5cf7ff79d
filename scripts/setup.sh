#!/usr/bin/env bash
# One-time machine setup: Debian packages, the stock portable runtime source
# (pjlib, pjlib-util) and the Opus and libvpx sources with the engine's
# patches, unpacked into the build cache. A second run with the cache present does no network
# work.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cache=${KO_CACHE_DIR:-$top/.cache}
mkdir -p "$cache"

# What the build uses today: compilers (gcc for the plain build, clang and
# its sanitizer/fuzzer runtimes for the others), CMake with Ninja, zlib,
# GoogleTest, Google Benchmark, the SRTP headers (the error-text test checks
# our codes against the library's own), and dpkg-dev/xz-utils to fetch the
# stock runtime source. Each media library is added here together with the
# first code that builds against it.
packages=(
  gcc g++ clang libclang-rt-14-dev cmake ninja-build
  # CMake finds SRTP, libsamplerate, the audio-processing library and ALSA
  # through pkg-config
  pkg-config
  zlib1g-dev libgtest-dev libbenchmark-dev libsrtp2-dev
  dpkg-dev xz-utils
  # the tests' crypto provider (random bytes, HKDF-SHA256) uses OpenSSL
  libssl-dev
  # the Node.js module builds against the machine's Node.js headers and NAN
  node-nan
  # patch applies the engine's Opus changes; the stock Opus library is for
  # the reference programs only (the engine links its own build)
  patch libopus-dev
  # the resampler converts between device, port and bridge rates with
  # libsamplerate
  libsamplerate0-dev
  # the echo canceller's back-end (the audio-processing library, 0.3)
  libwebrtc-audio-processing-dev
  # the audio platform layer over ALSA, and aplay/arecord to check PCMs by hand
  libasound2-dev alsa-utils
  # the private VP8 library's assembly; the stock VP8 runtime is for the
  # benchmark's comparison only (the engine links its own build)
  yasm libvpx7
)

# apt-get needs root: run it directly as root, else through sudo.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    echo "setup: '$*' needs root; run scripts/setup.sh as root or install sudo" >&2
    exit 1
  fi
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  as_root apt-get update
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-upgrade "${missing[@]}"
fi

# A private source list derived from the machine's own entries, so that
# /etc/apt stays untouched and no archive host is written here. Set up once
# per run, on the first source package that is missing.
apt_dir=$cache/apt
apt_opts=(-o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
          -o "Dir::Etc::SourceList=/dev/null"
          -o "Dir::State::Lists=$apt_dir/lists"
          -o "APT::Get::List-Cleanup=0")
apt_ready=0
fetch_source() { # fetch_source PACKAGE DIR
  if [ "$apt_ready" -eq 0 ]; then
    rm -rf "$apt_dir"
    mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial"
    local n=0 f
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      sed -n -E 's/^[[:space:]]*deb[[:space:]]+/deb-src /p' "$f" \
        >"$apt_dir/sources.list.d/derived$n.list"
      n=$((n + 1))
    done
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      sed -E 's/^Types:.*/Types: deb-src/' "$f" >"$apt_dir/sources.list.d/derived$n.sources"
      n=$((n + 1))
    done
    as_root apt-get "${apt_opts[@]}" update
    apt_ready=1
  fi
  (cd "$2" && as_root apt-get "${apt_opts[@]}" source --download-only "$1")
  # Through sudo the files are root's; give the cache back to the user.
  if [ "$(id -u)" -ne 0 ]; then
    as_root chown -R "$(id -u):$(id -g)" "$apt_dir" "$2"
  fi
}

src_dir=$cache/src
mkdir -p "$src_dir"

# --- stock runtime source -------------------------------------------------
ring_sha256=028661c72b962a32d30a310f5f24e77540c96c479576e886bc3a0a8e9ececff0
ring_tar=ring_20230206.0~ds2.orig.tar.gz
pj_inner='jami-20230206.0/daemon/contrib/tarballs-unpacked/pjproject-3b78ef1c48732d238ba284cdccb04dc6de79c54f.tar.gz/pjproject-3b78ef1c48732d238ba284cdccb04dc6de79c54f'
pj_dir=$cache/pjproject

have_hash() { [ -f "$1" ] && [ "$(sha256sum "$1" | cut -d' ' -f1)" = "$2" ]; }

if ! [ -f "$pj_dir/.complete" ] || [ "$(cat "$pj_dir/.complete")" != "$ring_sha256" ]; then
  if ! have_hash "$src_dir/$ring_tar" "$ring_sha256"; then
    fetch_source ring "$src_dir"
  fi
  if ! have_hash "$src_dir/$ring_tar" "$ring_sha256"; then
    echo "setup: $ring_tar does not match its pinned sha256" >&2
    exit 1
  fi

  rm -rf "$pj_dir" "$cache/unpack"
  mkdir -p "$cache/unpack"
  tar -xzf "$src_dir/$ring_tar" -C "$cache/unpack" --wildcards \
    "$pj_inner/pjlib/*" "$pj_inner/pjlib-util/*"
  mv "$cache/unpack/$pj_inner" "$pj_dir"
  rm -rf "$cache/unpack"
  echo "$ring_sha256" >"$pj_dir/.complete"
  echo "setup: stock runtime source in $pj_dir"
fi

# --- Opus source with the engine's patches --------------------------------
# The mark holds the tarball's hash and the hash of the patch files, so a
# changed patch unpacks a fresh tree.
opus_sha256=65b58e1e25b2a114157014736a3d9dfeaad8d41be1c8179866f144a2fb44ff9d
opus_tar=opus_1.3.1.orig.tar.gz
opus_dir=$cache/opus
shopt -s nullglob
opus_patches=("$top"/patches/opus/*.patch)
shopt -u nullglob
patch_sha256=$(cat /dev/null "${opus_patches[@]}" | sha256sum | cut -d' ' -f1)
opus_mark="$opus_sha256 $patch_sha256"

if ! [ -f "$opus_dir/.complete" ] || [ "$(cat "$opus_dir/.complete")" != "$opus_mark" ]; then
  if ! have_hash "$src_dir/$opus_tar" "$opus_sha256"; then
    fetch_source opus "$src_dir"
  fi
  if ! have_hash "$src_dir/$opus_tar" "$opus_sha256"; then
    echo "setup: $opus_tar does not match its pinned sha256" >&2
    exit 1
  fi

  rm -rf "$opus_dir" "$cache/unpack-opus"
  mkdir -p "$cache/unpack-opus"
  tar -xzf "$src_dir/$opus_tar" -C "$cache/unpack-opus"
  mv "$cache/unpack-opus/opus-1.3.1" "$opus_dir"
  rm -rf "$cache/unpack-opus"
  for p in "${opus_patches[@]}"; do
    if ! patch -d "$opus_dir" -p1 --batch --quiet --no-backup-if-mismatch <"$p"; then
      echo "setup: $(basename "$p") does not apply to $opus_tar" >&2
      exit 1
    fi
  done
  echo "$opus_mark" >"$opus_dir/.complete"
  echo "setup: patched Opus source in $opus_dir"
fi

# --- libvpx source with Debian's and the engine's patches ------------------
# Debian's revision patches (its debian/patches/series) go first, then
# patches/libvpx in name order. The mark holds the tarball's hash, the
# revision and the hash of the engine's patch files; cmake/ko_vpx.cmake keys
# its builds on it.
vpx_sha256=f1acc15d0fd0cb431f4bf6eac32d5e932e40ea1186fe78e074254d6d003957bb
vpx_tar=libvpx_1.12.0.orig.tar.gz
vpx_dir=$cache/libvpx
shopt -s nullglob
vpx_patches=("$top"/patches/libvpx/*.patch)
shopt -u nullglob
vpx_patch_sha256=$(cat /dev/null "${vpx_patches[@]}" | sha256sum | cut -d' ' -f1)

vpx_revision() { # the newest fetched Debian revision's tarball, or nothing
  local revs=()
  shopt -s nullglob
  revs=("$src_dir"/libvpx_1.12.0-*.debian.tar.xz)
  shopt -u nullglob
  [ ${#revs[@]} -gt 0 ] || return 0
  printf '%s\n' "${revs[@]}" | sort -V | tail -n 1
}
vpx_deb=$(vpx_revision)
vpx_mark="$vpx_sha256 $(basename "${vpx_deb:-none}") $vpx_patch_sha256"

if ! [ -f "$vpx_dir/.complete" ] || [ "$(cat "$vpx_dir/.complete")" != "$vpx_mark" ]; then
  if ! have_hash "$src_dir/$vpx_tar" "$vpx_sha256" || [ -z "$vpx_deb" ]; then
    fetch_source libvpx "$src_dir"
  fi
  if ! have_hash "$src_dir/$vpx_tar" "$vpx_sha256"; then
    echo "setup: $vpx_tar does not match its pinned sha256" >&2
    exit 1
  fi
  vpx_deb=$(vpx_revision)
  if [ -z "$vpx_deb" ]; then
    echo "setup: no libvpx 1.12.0 Debian revision fetched" >&2
    exit 1
  fi
  vpx_mark="$vpx_sha256 $(basename "$vpx_deb") $vpx_patch_sha256"

  rm -rf "$vpx_dir" "$cache/unpack-vpx" "$cache/libvpx-stock"
  mkdir -p "$cache/unpack-vpx" "$cache/libvpx-stock"
  tar -xzf "$src_dir/$vpx_tar" -C "$cache/unpack-vpx"
  # The unpatched public headers, for the benchmark's shim over the stock
  # runtime library.
  cp -r "$cache/unpack-vpx/libvpx-1.12.0/vpx" "$cache/libvpx-stock/vpx"
  mv "$cache/unpack-vpx/libvpx-1.12.0" "$vpx_dir"
  tar -xJf "$vpx_deb" -C "$cache/unpack-vpx"
  series=$cache/unpack-vpx/debian/patches/series
  if [ -f "$series" ]; then
    while read -r name _; do
      case "$name" in ''|'#'*) continue ;; esac
      if ! patch -d "$vpx_dir" -p1 --batch --quiet --no-backup-if-mismatch \
          <"$cache/unpack-vpx/debian/patches/$name"; then
        echo "setup: Debian's $name does not apply to $vpx_tar" >&2
        exit 1
      fi
    done <"$series"
  fi
  rm -rf "$cache/unpack-vpx"
  for p in "${vpx_patches[@]}"; do
    if ! patch -d "$vpx_dir" -p1 --batch --quiet --no-backup-if-mismatch <"$p"; then
      echo "setup: $(basename "$p") does not apply to $vpx_tar" >&2
      exit 1
    fi
  done
  echo "$vpx_mark" >"$vpx_dir/.complete"
  echo "setup: patched libvpx source in $vpx_dir"
fi
