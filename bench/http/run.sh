#!/usr/bin/env bash
# Downloads a 500 MB file from local servers on loopback, over HTTP and over HTTPS, once with
# native curl and once through the program's HTTP client under Wine, and prints MB/s, the
# ratio and the client's peak memory for each; also the rate of the body alone, from its first
# byte, which leaves out connecting and (for HTTPS) loading the security libraries, the
# handshake and the certificate check; and Wine's own share of the HTTPS time (loading secur32
# and crypt32, importing the host's trusted authorities), with the ratio left without it.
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
cmake --build "$build" -j2 --target http_download_bench http_bench_trust >/dev/null

work=$(mktemp -d /tmp/http-bench.XXXXXX)
pids=()
trusted=
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -z "$trusted" ] || "$root/scripts/wine-run.sh" "$build/bin/http_bench_trust.exe" remove "$trusted" || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www/tramoleia"
head -c "${size_mb}M" /dev/urandom >"$work/www/tramoleia/Bravelo.zip"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# A throwaway authority and a certificate for localhost, for the HTTPS server.
(cd "$work" &&
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj "/CN=Tarpelo bench CA" \
    -addext basicConstraints=critical,CA:TRUE >/dev/null 2>&1 &&
  openssl x509 -in ca.pem -outform der -out ca.der &&
  openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=localhost >/dev/null 2>&1 &&
  printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n' >srv.ext &&
  openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile srv.ext -out srv.pem \
    >/dev/null 2>&1)

http_port=$(free_port)
python3 -m http.server --bind 127.0.0.1 --directory "$work/www" "$http_port" >/dev/null 2>&1 &
pids+=($!)
https_port=$(free_port)
# OpenSSL's own server: TLS 1.2 or later, the file sent until the connection's closing alert.
(cd "$work/www" && exec openssl s_server -quiet -accept "127.0.0.1:$https_port" -cert ../srv.pem -key ../srv.key \
  -WWW >/dev/null 2>&1) &
pids+=($!)
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$http_port/" && curl -s --cacert "$work/ca.pem" -o /dev/null \
    "https://localhost:$https_port/tramoleia/" && break
  sleep 0.1
done

# Best of three for each side: the figures are noisy on a shared machine. With warm=1, each
# round also runs the client with secur32 and crypt32 loaded and the Root store opened once
# (where Wine imports the host's trusted authorities) before its clock starts, right after the
# cold one so both see the same load: the difference in time to the first byte is Wine's own
# share of the transfer, and the rate without it is what the client itself reaches.
warm=
measure() {  # label url curl-options...
  local label=$1 url=$2; shift 2
  local curl_args=("$@")
  local curl_mbps=0 curl_body=0 wine_mbps=0 wine_body=0 line= t0 t1 timing first total out mbps seconds first_byte
  local without_mbps=0 warm_line= share=0 warm_first
  curl -s "${curl_args[@]}" -o "$work/warm" "$url"; rm -f "$work/warm"  # page cache, Wine prefix
  for round in 1 2 3; do
    t0=$(date +%s.%N)
    timing=$(curl -s "${curl_args[@]}" -w '%{time_starttransfer} %{time_total}' -o "$work/curl.zip" "$url")
    t1=$(date +%s.%N)
    cmp -s "$work/curl.zip" "$work/www/tramoleia/Bravelo.zip" || { echo "$label: curl download differs"; exit 1; }
    rm -f "$work/curl.zip"
    read -r first total <<<"$timing"
    curl_mbps=$(python3 -c "print(max($curl_mbps, round($size_mb*1048576/1e6/($t1-$t0), 1)))")
    curl_body=$(python3 -c "print(max($curl_body, round($size_mb*1048576/1e6/($total-$first), 1)))")

    out=$("$root/scripts/wine-run.sh" "$build/bin/http_download_bench.exe" "$url" "Z:${work//\//\\}\\wine.zip")
    cmp -s "$work/wine.zip" "$work/www/tramoleia/Bravelo.zip" || { echo "$label: client download differs"; exit 1; }
    rm -f "$work/wine.zip"
    mbps=$(sed -n 's/.* mbps=\([0-9.]*\).*/\1/p' <<<"$out")
    seconds=$(sed -n 's/.* seconds=\([0-9.]*\).*/\1/p' <<<"$out")
    first_byte=$(sed -n 's/.*first_byte_seconds=\([0-9.]*\).*/\1/p' <<<"$out")
    if python3 -c "import sys; sys.exit(0 if $mbps > $wine_mbps else 1)"; then wine_mbps=$mbps; line=$out; wine_seconds=$seconds; fi
    wine_body=$(python3 -c "print(max($wine_body, round($size_mb*1048576/1e6/($seconds-$first_byte), 1)))")
    [ -n "$warm" ] || continue
    out=$("$root/scripts/wine-run.sh" "$build/bin/http_download_bench.exe" --warm "$url" "Z:${work//\//\\}\\wine.zip")
    cmp -s "$work/wine.zip" "$work/www/tramoleia/Bravelo.zip" || { echo "$label: warm client download differs"; exit 1; }
    rm -f "$work/wine.zip"
    warm_first=$(sed -n 's/.*first_byte_seconds=\([0-9.]*\).*/\1/p' <<<"$out")
    mbps=$(python3 -c "print(round($size_mb*1048576/1e6/($seconds-max(0.0, $first_byte-$warm_first)), 1))")
    if python3 -c "import sys; sys.exit(0 if $mbps > $without_mbps else 1)"; then
      without_mbps=$mbps; warm_line=$out; share=$(python3 -c "print(f'{max(0.0, $first_byte-$warm_first):.3f}')")
    fi
  done
  local peak
  peak=$(sed -n 's/.*peak_working_set_mb=\([0-9.]*\).*/\1/p' <<<"$line")
  echo "$label: download of ${size_mb} MB over loopback (best of 3; curl timed with its start-up, the client inside the process)"
  echo "  curl (native):          ${curl_mbps} MB/s   (body alone, from its first byte by its own timing: ${curl_body} MB/s)"
  echo "  TIdHTTP.Get (Wine):     ${wine_mbps} MB/s   (body alone: ${wine_body} MB/s; $line)"
  echo "  ratio client/curl:      $(python3 -c "print(f'{$wine_mbps/$curl_mbps:.2f}')")   (goal >= 0.8; body alone $(python3 -c "print(f'{$wine_body/$curl_body:.2f}')"))"
  echo "  peak working set:       ${peak} MB   (goal < 16 MB)"
  [ -n "$warm" ] || return 0
  echo "  Wine's own share:       ${share} s of the time to the first byte, cold vs warm in one round; done" \
    "alone: $(head -1 <<<"$warm_line")"
  echo "  warm client:            $(tail -1 <<<"$warm_line")"
  echo "  ratio without it:       $(python3 -c "print(f'{$without_mbps/$curl_mbps:.2f}')")   ($without_mbps MB/s)"
}

measure HTTP "http://127.0.0.1:$http_port/tramoleia/Bravelo.zip"
trusted="Z:${work//\//\\}\\ca.der"
"$root/scripts/wine-run.sh" "$build/bin/http_bench_trust.exe" add "$trusted"
warm=1 measure HTTPS "https://localhost:$https_port/tramoleia/Bravelo.zip" --cacert "$work/ca.pem"
libraries=$("$root/scripts/wine-run.sh" "$build/bin/http_download_bench.exe" --libraries)
echo "  of which loading secur32 and crypt32 alone (no transfer): ${libraries#*peak_working_set_mb=} MB"
