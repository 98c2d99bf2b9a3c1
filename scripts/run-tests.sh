#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#   native build of the pure logic under AddressSanitizer+UBSan (ctest),
#   a short run of each libFuzzer target,
#   the Windows x86_64 build with its tests under Wine (ctest, real PostgreSQL sandbox),
#   the Windows packages for x86_64 and i686 (i686 compiled only: this kernel cannot run
#   32-bit code), checked to need no DLL beyond Windows' own.
# Prints one closing line "N passed, N failed" and exits non-zero when anything failed.
set -uo pipefail
REPO=$(cd "$(dirname "$0")/.." && pwd)
BUILD_ROOT=${TARPELO_BUILD_ROOT:-$REPO/build}
FUZZ_SECONDS=${TARPELO_FUZZ_SECONDS:-20}
JOBS=${TARPELO_JOBS:-2}
mkdir -p "$BUILD_ROOT"
source "$REPO/scripts/test-env.sh"

step() { printf '\n=== %s ===\n' "$*"; }
passed=0; failed=0; failures=()
count_ctest() {  # reads a ctest log, adds its totals
  local log=$1 line total fails
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
  if [ -z "$line" ]; then failed=$((failed + 1)); failures+=("$2: no test result"); return; fi
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  fails=$(sed -E 's/.*tests passed, ([0-9]+) tests failed.*/\1/' <<<"$line")
  passed=$((passed + total - fails)); failed=$((failed + fails))
  [ "$fails" -gt 0 ] && failures+=("$2: $fails failed")
}
fail_step() { failed=$((failed + 1)); failures+=("$1"); }

step "install"
bash "$REPO/scripts/install-deps.sh" || { echo "installing the packages failed"; exit 1; }

step "libpq.dll for Windows"
LIBPQ_DIR=$("$REPO/scripts/build-libpq.sh") || { echo "building libpq.dll failed"; exit 1; }
echo "$LIBPQ_DIR"

trap tarpelo_env_stop EXIT
tarpelo_start_display
tarpelo_start_wine
tarpelo_start_pg
tarpelo_start_pg_tls

step "native build (ASan+UBSan)"
native=$BUILD_ROOT/native
if cmake -S "$REPO" -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARPELO_SANITIZE=ON \
     -DTARPELO_BENCH=OFF -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >"$BUILD_ROOT/native-configure.log" 2>&1 \
   && cmake --build "$native" -j"$JOBS" >"$BUILD_ROOT/native-build.log" 2>&1; then
  step "native tests"
  (cd "$native" && ASAN_OPTIONS=detect_leaks=1 ctest -j"$JOBS" --output-on-failure 2>&1) | tee "$BUILD_ROOT/native-ctest.log"
  count_ctest "$BUILD_ROOT/native-ctest.log" "native tests"
else
  tail -n 40 "$BUILD_ROOT/native-configure.log" "$BUILD_ROOT/native-build.log"; fail_step "native build"
fi

step "fuzz targets (${FUZZ_SECONDS}s each)"
fuzz=$BUILD_ROOT/fuzz
if cmake -S "$REPO" -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARPELO_FUZZ=ON -DTARPELO_TESTS=OFF \
     -DTARPELO_BENCH=OFF -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >"$BUILD_ROOT/fuzz-configure.log" 2>&1 \
   && cmake --build "$fuzz" -j"$JOBS" >"$BUILD_ROOT/fuzz-build.log" 2>&1; then
  for target in "$fuzz"/bin/fuzz_*; do
    [ -x "$target" ] || continue
    name=$(basename "$target"); corpus=$BUILD_ROOT/corpus/$name; mkdir -p "$corpus"
    seeds=$REPO/fuzz/seeds/${name#fuzz_}
    [ -d "$seeds" ] || seeds=
    if "$target" -max_total_time="$FUZZ_SECONDS" -print_final_stats=0 "$corpus" $seeds >"$BUILD_ROOT/$name.log" 2>&1; then
      echo "$name: no crash in ${FUZZ_SECONDS}s"; passed=$((passed + 1))
    else
      tail -30 "$BUILD_ROOT/$name.log"; fail_step "$name"
    fi
  done
else
  tail -n 40 "$BUILD_ROOT/fuzz-configure.log" "$BUILD_ROOT/fuzz-build.log"; fail_step "fuzz build"
fi

step "Windows x86_64 build"
win64=$BUILD_ROOT/win64
if cmake -S "$REPO" -B "$win64" -G Ninja -DCMAKE_BUILD_TYPE=Release \
     -DCMAKE_TOOLCHAIN_FILE="$REPO/cmake/toolchain-x86_64-w64-mingw32.cmake" \
     -DTARPELO_LIBPQ_DIR="$LIBPQ_DIR" >"$BUILD_ROOT/win64-configure.log" 2>&1 \
   && cmake --build "$win64" -j"$JOBS" >"$BUILD_ROOT/win64-build.log" 2>&1; then
  step "Windows tests under Wine"
  (cd "$win64" && ctest -j"$JOBS" --output-on-failure 2>&1) | tee "$BUILD_ROOT/win64-ctest.log"
  count_ctest "$BUILD_ROOT/win64-ctest.log" "Windows tests"
else
  tail -n 60 "$BUILD_ROOT/win64-configure.log" "$BUILD_ROOT/win64-build.log"; fail_step "Windows x86_64 build"
fi

step "Windows packages: x86_64 and i686 (i686 compiled only: this kernel cannot run 32-bit code)"
if bash "$REPO/scripts/package.sh" x86_64 i686 2>&1 | tee "$BUILD_ROOT/package.log"; then
  passed=$((passed + 1))
else
  fail_step "Windows packages"
fi

step "summary"
for f in "${failures[@]}"; do echo "FAILED: $f"; done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
