#!/usr/bin/env bash
# Builds the tool and converts a temporary copy of the bundled sample export,
# so the checkout never changes. Prints where the import file is.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset native >/dev/null
cmake --build --preset native -j"$(nproc)" --target torvane2palvo

work=$(mktemp -d /tmp/torvane2palvo-sample.XXXXXX)
cp -r samples/. "$work/"
# The export names its media by absolute paths under the sample folder.
sed -i "s|@SAMPLE_DIR@|$work|g" "$work/export.xml"
echo "Sample copied to $work"
set +e
build/native/torvane2palvo "$work/export.xml"
rc=$?
set -e
echo "exit code: $rc"
if [ "$rc" -eq 0 ]; then
  echo "Import file: $(ls "$work"/renders/PALVO4-UPLOAD/*/*.xml)"
  echo "Upload folder:"
  ls -l "$(dirname "$(ls "$work"/renders/PALVO4-UPLOAD/*/*.xml)")"
fi
exit "$rc"
