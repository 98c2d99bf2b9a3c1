#!/usr/bin/env bash
# Cross-builds libpq.dll (and psql.exe, for the benchmark) for Windows from Debian's
# PostgreSQL source package, with TLS through OpenSSL linked in statically
# (scripts/build-openssl.sh), so the DLL still needs nothing but Windows' own. The result is
# cached outside the work tree, keyed by both source versions, so a second run only prints
# the cached folder.
# Usage: build-libpq.sh [x86_64|i686]   -> prints the folder holding libpq.dll and psql.exe
set -euo pipefail

cache_root=${TARPELO_CACHE:-/var/cache/tarpelo}
pkg=postgresql-15
arch=${1:-x86_64}
case "$arch" in
  x86_64|i686) host=$arch-w64-mingw32 ;;
  *) echo "unknown architecture $arch (x86_64 or i686)" >&2; exit 2 ;;
esac
version=$(dpkg-query -W -f='${Version}' "$pkg" 2>/dev/null || apt-cache policy "$pkg" | awk '/Candidate:/ {print $2}')
openssl=$("$(dirname "$0")/build-openssl.sh" "$arch")
ssl_name=$(basename "$openssl")
out="$cache_root/libpq-$version-${ssl_name%-$host}-$host"

if [ -f "$out/libpq.dll" ] && [ -f "$out/psql.exe" ]; then
  echo "$out"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/libpq-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
{
  start=$SECONDS
  cd "$work"
  apt-get source -q --download-only "$pkg=$version" || apt-get source -q --download-only "$pkg"
  dpkg-source -x --skip-patches ./*.dsc src >/dev/null
  cd src
  # The static OpenSSL libraries need a few Windows libraries after them.
  ./configure --host=$host --without-readline --without-zlib --without-icu --with-ssl=openssl \
    --with-includes="$openssl/include" --with-libraries="$openssl/lib" LIBS="$(cat "$openssl/system-libs")" \
    --without-ldap --without-gssapi CC=$host-gcc-posix >configure.log 2>&1 \
    || { tail -40 configure.log; exit 1; }
  make -s -j"$(nproc)" -C src/interfaces/libpq >make.log 2>&1 || { tail -40 make.log; exit 1; }
  make -s -j"$(nproc)" -C src/bin/psql >>make.log 2>&1 || { tail -40 make.log; exit 1; }
  mkdir -p "$out.tmp"
  cp src/interfaces/libpq/libpq.dll src/bin/psql/psql.exe "$out.tmp/"
  # psql.exe links libpgport/libpgcommon statically but needs libpq.dll beside it
  echo "libpq.dll and psql.exe for $host built in $((SECONDS - start)) s"
  rm -rf "$out"; mv "$out.tmp" "$out"
} >&2
echo "$out"
