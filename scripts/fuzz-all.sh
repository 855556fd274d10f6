#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target (fuzz/<name>_fuzz.cc), or
# the named ones, for the given number of seconds each, one after the other.
# CI runs it for a short time; for a long run by hand:
#   nice -n 19 scripts/fuzz-all.sh 3600
# Each target starts from its seeds in fuzz/corpus/<name>/ and the inputs it
# found before in build/fuzz/corpus/<name>/, where it adds new ones; a
# finding is written to build/fuzz/ and stops the script.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 1 ]; then
  echo "usage: scripts/fuzz-all.sh <seconds> [name...]" >&2
  exit 2
fi
seconds=$1
shift
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for source in fuzz/*_fuzz.cc; do
    name=${source#fuzz/}
    names+=("${name%_fuzz.cc}")
  done
fi

cmake --preset fuzz "-DT2P_WERROR=${T2P_WERROR:-OFF}" >/dev/null
cmake --build --preset fuzz -j"${T2P_JOBS:-$(nproc)}"

for name in "${names[@]}"; do
  printf '\n--- %s_fuzz, %s s ---\n' "$name" "$seconds"
  options=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1
    -artifact_prefix=build/fuzz/)
  if [ -f "fuzz/${name}_fuzz.dict" ]; then
    options+=(-dict="fuzz/${name}_fuzz.dict")
  fi
  # The reader's inputs are whole exports; a run's choices take a few dozen
  # bytes.
  case $name in
    decode) options+=(-max_len=8192) ;;
    convert) options+=(-max_len=128) ;;
  esac
  mkdir -p "build/fuzz/corpus/$name"
  "build/fuzz/fuzz/${name}_fuzz" "${options[@]}" "build/fuzz/corpus/$name" "fuzz/corpus/$name"
done
