#!/usr/bin/env bash
# Cross-builds OpenSSL's static libssl.a and libcrypto.a for Windows from Debian's openssl
# source package (3.0, Debian's patches applied), for libpq.dll to link in. Only what TLS
# needs is built: no programs, tests, engines, loadable modules or legacy provider, and a
# few ciphers no PostgreSQL server offers are left out to shorten the build. The result is
# cached outside the work tree, keyed by the source version, so a second run only prints it.
# Usage: build-openssl.sh [x86_64|i686]   -> prints the folder holding include/ and lib/
set -euo pipefail

cache_root=${TARPELO_CACHE:-/var/cache/tarpelo}
pkg=openssl
arch=${1:-x86_64}
case "$arch" in
  x86_64) host=x86_64-w64-mingw32 target=mingw64 ;;
  i686) host=i686-w64-mingw32 target=mingw ;;
  *) echo "unknown architecture $arch (x86_64 or i686)" >&2; exit 2 ;;
esac

# The newest source version the archive offers: what "apt-get source" fetches.
version=
while read -r v; do
  if [ -z "$version" ] || dpkg --compare-versions "$v" gt "$version"; then version=$v; fi
done < <(apt-cache showsrc "$pkg" 2>/dev/null | awk '/^Version:/ {print $2}')
[ -n "$version" ] || { echo "no source package for $pkg: is deb-src configured? (scripts/install-deps.sh)" >&2; exit 1; }
out="$cache_root/openssl-$version-$host"

if [ -f "$out/lib/libssl.a" ] && [ -f "$out/lib/libcrypto.a" ]; then
  echo "$out"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/openssl-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
{
  start=$SECONDS
  cd "$work"
  apt-get source -q --download-only "$pkg=$version"
  dpkg-source -x --skip-patches ./*.dsc src >/dev/null
  cd src
  # Debian's patches, security fixes included, but for pic.patch: it makes the 32-bit x86
  # assembly reach its helpers through an ELF global offset table, which a Windows (COFF)
  # object cannot express.
  grep -v '^[[:space:]]*\(#\|$\)' debian/patches/series | while read -r patch _; do
    [ "$patch" = pic.patch ] || patch -p1 -s <"debian/patches/$patch"
  done
  # OPENSSLDIR is where a Windows machine's openssl.cnf would be read from; with no
  # engines and no modules, nothing found there can load code into the program.
  ./Configure "$target" --cross-compile-prefix="$host-" CC=gcc-posix \
    --openssldir="C:/Program Files/Common Files/SSL" \
    no-shared no-tests no-module no-legacy no-engine no-dso no-comp \
    no-aria no-bf no-camellia no-cast no-cmp no-cms no-ct no-gost no-idea no-md4 no-mdc2 no-ocsp \
    no-rc2 no-rc4 no-rc5 no-rmd160 no-scrypt no-seed no-siphash no-sm2 no-sm3 no-sm4 no-srp no-ts \
    no-whirlpool >configure.log 2>&1 || { tail -40 configure.log; exit 1; }
  make -s -j"$(nproc)" build_libs >make.log 2>&1 || { tail -40 make.log; exit 1; }
  rm -rf "$out.tmp"; mkdir -p "$out.tmp/include/openssl" "$out.tmp/lib"
  # The headers: the sources' and those the build generated, all in include/openssl.
  cp include/openssl/*.h "$out.tmp/include/openssl/"
  cp libssl.a libcrypto.a "$out.tmp/lib/"
  # What a program linking these static libraries needs from Windows, for the libpq build.
  awk -F= '/^CNF_EX_LIBS=/ {print $2}' Makefile >"$out.tmp/system-libs"
  echo "OpenSSL $version for $host built in $((SECONDS - start)) s"
  rm -rf "$out"; mv "$out.tmp" "$out"
} >&2
echo "$out"
