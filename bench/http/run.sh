#!/usr/bin/env bash
# Downloads a 500 MB file from a local HTTP server on loopback, once with native curl and
# once through the program's HTTP client under Wine, and prints MB/s, the ratio and the
# client's peak memory.
# Usage: bench/http/run.sh [windows-build-dir]   (default /tmp/build-bench-win)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-/tmp/build-bench-win}
size_mb=${BENCH_SIZE_MB:-500}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-x86_64-w64-mingw32.cmake" \
    -DTARPELO_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j2 --target http_download_bench >/dev/null

work=$(mktemp -d /tmp/http-bench.XXXXXX)
server_pid=
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/www/tramoleia"
head -c "${size_mb}M" /dev/urandom >"$work/www/tramoleia/Bravelo.zip"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 -m http.server --bind 127.0.0.1 --directory "$work/www" "$port" >/dev/null 2>&1 &
server_pid=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
url="http://127.0.0.1:$port/tramoleia/Bravelo.zip"

# Warm both sides once (page cache, Wine prefix).
curl -s -o "$work/warm" "$url"; rm -f "$work/warm"

# Best of three for each side: the figures are noisy on a shared machine.
curl_mbps=0; wine_mbps=0; line=
for round in 1 2 3; do
  t0=$(date +%s.%N)
  curl -s -o "$work/curl.zip" "$url"
  t1=$(date +%s.%N)
  cmp -s "$work/curl.zip" "$work/www/tramoleia/Bravelo.zip" || { echo "curl download differs"; exit 1; }
  rm -f "$work/curl.zip"
  curl_mbps=$(python3 -c "print(max($curl_mbps, round($size_mb*1048576/1e6/($t1-$t0), 1)))")

  out=$("$root/scripts/wine-run.sh" "$build/bin/http_download_bench.exe" "$url" "Z:${work//\//\\}\\wine.zip")
  cmp -s "$work/wine.zip" "$work/www/tramoleia/Bravelo.zip" || { echo "client download differs"; exit 1; }
  rm -f "$work/wine.zip"
  mbps=$(sed -n 's/.*mbps=\([0-9.]*\).*/\1/p' <<<"$out")
  if python3 -c "import sys; sys.exit(0 if $mbps > $wine_mbps else 1)"; then wine_mbps=$mbps; line=$out; fi
done
peak=$(sed -n 's/.*peak_working_set_mb=\([0-9.]*\).*/\1/p' <<<"$line")

echo "download of ${size_mb} MB over loopback (best of 3; curl timed with its start-up, the client inside the process)"
echo "curl (native):          ${curl_mbps} MB/s"
echo "TIdHTTP.Get (Wine):     ${wine_mbps} MB/s   ($line)"
echo "ratio client/curl:      $(python3 -c "print(f'{$wine_mbps/$curl_mbps:.2f}')")   (goal >= 0.8)"
echo "peak working set:       ${peak} MB   (goal < 16 MB)"
