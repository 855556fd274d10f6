#!/usr/bin/env bash
# Builds everything and runs every suite: native, AddressSanitizer and
# UndefinedBehaviorSanitizer, Windows under Wine, and a short run of every
# fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
. scripts/wine-env.sh
jobs=$(nproc)
# CI sets T2P_WERROR=ON: every warning then fails the build, and the sources
# must be formatted as .clang-format says.
werror=-DT2P_WERROR=${T2P_WERROR:-OFF}

step() { printf '\n=== %s ===\n' "$*"; }

if [ "${T2P_WERROR:-OFF}" = ON ]; then
  step "format"
  find src tests bench fuzz \( -name '*.cc' -o -name '*.h' \) -print0 |
    xargs -0 clang-format --dry-run --Werror
fi

step "native"
cmake --preset native "$werror" >/dev/null
cmake --build --preset native -j"$jobs"
ctest --preset native

step "sanitizers"
cmake --preset asan "$werror" >/dev/null
cmake --build --preset asan -j"$jobs"
ctest --preset asan

step "windows (wine)"
wineboot -i >/dev/null 2>&1 || true
cmake --preset windows "$werror" >/dev/null
cmake --build --preset windows -j"$jobs"
ctest --preset windows

step "fuzz (every target, 30 s each)"
T2P_JOBS=$jobs scripts/fuzz-all.sh 30

step "all suites passed"
