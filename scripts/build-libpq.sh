#!/usr/bin/env bash
# Cross-builds libpq.dll, pg_dump.exe and pg_restore.exe (the copy taken before each run and
# its restore) and psql.exe (for the benchmark) for Windows from Debian's PostgreSQL source
# package, with TLS through OpenSSL linked in statically (scripts/build-openssl.sh) and zlib
# (libz-mingw-w64-dev, linked in statically) for the compressed custom format, so they need
# nothing but Windows' own DLLs and libpq.dll. The result is cached outside the work tree,
# keyed by the three source versions, so a second run only prints the cached folder.
# Usage: build-libpq.sh [x86_64|i686]   -> prints the folder holding libpq.dll and the programs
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
zlib=$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)
out="$cache_root/libpq-$version-${ssl_name%-$host}-zlib-$zlib-$host"
programs=(psql.exe pg_dump.exe pg_restore.exe)

built() {
  [ -f "$out/libpq.dll" ] || return 1
  for p in "${programs[@]}"; do [ -f "$out/$p" ] || return 1; done
}
if built; then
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
  # Only zlib's static library in a folder of its own, searched first: beside it in the
  # system folder lies the import library of zlib1.dll, which the linker would prefer.
  mkdir -p zlib/lib zlib/include
  cp "/usr/$host/lib/libz.a" zlib/lib/
  cp "/usr/$host/include/zlib.h" "/usr/$host/include/zconf.h" zlib/include/
  cd src
  # The static OpenSSL libraries need a few Windows libraries after them.
  ./configure --host=$host --without-readline --with-zlib --without-icu --with-ssl=openssl \
    --with-includes="$openssl/include:$work/zlib/include" --with-libraries="$openssl/lib:$work/zlib/lib" \
    LIBS="$(cat "$openssl/system-libs")" \
    --without-ldap --without-gssapi CC=$host-gcc-posix >configure.log 2>&1 \
    || { tail -40 configure.log; exit 1; }
  make -s -j"$(nproc)" -C src/interfaces/libpq >make.log 2>&1 || { tail -40 make.log; exit 1; }
  make -s -j"$(nproc)" -C src/bin/psql >>make.log 2>&1 || { tail -40 make.log; exit 1; }
  # The two programs alone, not pg_dumpall.
  make -s -j"$(nproc)" -C src/bin/pg_dump pg_dump pg_restore >>make.log 2>&1 || { tail -40 make.log; exit 1; }
  rm -rf "$out.tmp"; mkdir -p "$out.tmp"
  # The programs link libpgport/libpgcommon statically but need libpq.dll beside them.
  cp src/interfaces/libpq/libpq.dll src/bin/psql/psql.exe src/bin/pg_dump/pg_dump.exe \
    src/bin/pg_dump/pg_restore.exe "$out.tmp/"
  echo "libpq.dll, psql.exe, pg_dump.exe and pg_restore.exe for $host built in $((SECONDS - start)) s"
  rm -rf "$out"; mv "$out.tmp" "$out"
} >&2
echo "$out"
