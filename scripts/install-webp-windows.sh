#!/usr/bin/env bash
# libwebp's decoder for the Windows build, which scripts/install-deps.sh windows runs:
# Debian 12's source package of libwebp (the upstream release with Debian's patches, the
# security fixes among them), cross-built with mingw-w64 into static libraries.
#   1. fetches the source package from Debian's source archive through a source list and
#      an apt state folder of its own, so that the machine's apt configuration and package
#      lists stay as they are;
#   2. checks the upstream tarball and Debian's tarball against their pinned SHA-256;
#   3. unpacks them with Debian's patches applied (dpkg-source -x);
#   4. builds the decoder and the demuxer with the project's mingw-w64 toolchain and puts
#      libwebpdecoder.a, libwebpdemux.a and their headers into third_party/libwebp-windows.
# Idempotent: when the stamp there names this build and the files match their checksums,
# it ends at once. OSTRELO_DEBIAN_MIRROR and OSTRELO_DEBIAN_SECURITY_MIRROR name other
# mirrors of Debian's archive and of its security archive; CMAKE_BUILD_PARALLEL_LEVEL the
# compile jobs (2).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stamped-folder.sh

VERSION="1.2.4-0.2+deb12u1"
UPSTREAM_TARBALL="libwebp_1.2.4.orig.tar.gz"
UPSTREAM_SHA256="7bf5a8a28cc69bcfa8cb214f2c3095703c6b73ac5fba4d5480c205331d9494df"
DEBIAN_TARBALL="libwebp_$VERSION.debian.tar.xz"
DEBIAN_SHA256="69cdba4dfe2e1b34d55fa80c1b29c31cacd40dd183812d6bcca7e508a2f7afcd"
MIRROR="${OSTRELO_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
SECURITY_MIRROR="${OSTRELO_DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}"
KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg
DEST="third_party/libwebp-windows"
JOBS="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"
TOOLCHAIN="cmake/mingw-w64-x86_64.cmake"

# The decoder and the demuxer alone (no encoder, no tools), SIMD chosen at run time as
# libwebp does, no thread of its own: the service decodes on its worker pool.
OPTIONS=(
  -G Ninja
  -DCMAKE_BUILD_TYPE=Release
  -DBUILD_SHARED_LIBS=OFF
  -DWEBP_USE_THREAD=OFF
  -DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF -DWEBP_BUILD_DWEBP=OFF
  -DWEBP_BUILD_GIF2WEBP=OFF -DWEBP_BUILD_IMG2WEBP=OFF -DWEBP_BUILD_VWEBP=OFF
  -DWEBP_BUILD_WEBPINFO=OFF -DWEBP_BUILD_LIBWEBPMUX=OFF -DWEBP_BUILD_WEBPMUX=OFF
  -DWEBP_BUILD_EXTRAS=OFF
)
LIBRARIES=(libwebpdecoder.a libwebpdemux.a)
HEADERS=(decode.h demux.h mux_types.h types.h)
INSTALLED=()
for library in "${LIBRARIES[@]}"; do INSTALLED+=("lib/$library"); done
for header in "${HEADERS[@]}"; do INSTALLED+=("include/webp/$header"); done

# The stamp names the source and the options (the toolchain file's text among them), then
# holds the checksums of the installed files. It does not name the checkout's folder,
# which the built files do not depend on (the toolchain is given by its text, the source
# folder is mapped away), so that every checkout finds the libraries that one has built.
STAMP=".libwebp-windows"
options_digest="$( (printf '%s\n' "${OPTIONS[@]}"; cat "$TOOLCHAIN") | sha256sum | cut -c1-16)"
stamp_head="libwebp $VERSION $UPSTREAM_SHA256 $DEBIAN_SHA256 options=$options_digest"

if stamp_matches "$DEST" "$STAMP" "$stamp_head"; then
  exit 0
fi

mkdir -p build
work="$(mktemp -d "$PWD/build/libwebp-windows.XXXXXX")"
trap 'rm -rf "$work"' EXIT
# apt's downloads run as its own user where it has one: the folders it writes to are its.
chmod 755 "$work"
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/apt/sources.list.d" "$work/download"
cat >"$work/apt/sources.list" <<EOF
deb-src [signed-by=$KEYRING] $MIRROR bookworm main
deb-src [signed-by=$KEYRING] $SECURITY_MIRROR bookworm-security main
EOF
if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
  chown -R _apt "$work/apt/lists/partial" "$work/download"
fi
apt_options=(
  -o "Dir::Etc::SourceList=$work/apt/sources.list"
  -o "Dir::Etc::SourceParts=$work/apt/sources.list.d"
  -o "Dir::State::Lists=$work/apt/lists"
  -o "Dir::Cache=$work/apt/cache"
)

echo "fetching Debian's source package of libwebp $VERSION"
apt-get -qq "${apt_options[@]}" update
if ! (cd "$work/download" && apt-get -qq "${apt_options[@]}" source --download-only "libwebp=$VERSION"); then
  echo "Debian's archive does not serve libwebp $VERSION (any more): pin the version it serves, with its checksums, in $0" >&2
  exit 1
fi
if ! (cd "$work/download" && sha256sum --check --quiet - <<EOF
$UPSTREAM_SHA256  $UPSTREAM_TARBALL
$DEBIAN_SHA256  $DEBIAN_TARBALL
EOF
); then
  echo "the source package of libwebp $VERSION does not match its pinned checksums; nothing was built" >&2
  exit 1
fi

source_dir="$work/libwebp-$VERSION"
dpkg-source -q -x "$work/download/libwebp_$VERSION.dsc" "$source_dir" >"$work/unpack.log" 2>&1 || {
  cat "$work/unpack.log" >&2
  exit 1
}

echo "building libwebp $VERSION's decoder for Windows ($JOBS jobs)"
cmake -S "$source_dir" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$PWD/$TOOLCHAIN" "${OPTIONS[@]}" \
  -DCMAKE_C_FLAGS="-ffile-prefix-map=$source_dir/=libwebp/" >"$work/configure.log" 2>&1 || {
  cat "$work/configure.log" >&2
  exit 1
}
cmake --build "$work/build" --target webpdecoder webpdemux -j "$JOBS" >"$work/build.log" 2>&1 || {
  tail -n 40 "$work/build.log" >&2
  exit 1
}

# Each file is copied beside its place and renamed over it, the stamp last: a build that
# reads the folder meanwhile finds whole files.
mkdir -p "$DEST"
rm -f "$DEST/$STAMP"
for library in "${LIBRARIES[@]}"; do
  install_file "$work/build/$library" "$DEST/lib/$library"
done
for header in "${HEADERS[@]}"; do
  install_file "$source_dir/src/webp/$header" "$DEST/include/webp/$header"
done
write_stamp "$DEST" "$STAMP" "$stamp_head" "${INSTALLED[@]}"
echo "installed libwebp $VERSION's decoder for Windows into $DEST"
