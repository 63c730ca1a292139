#!/usr/bin/env bash
# Set-up and the main job: installs what is missing, builds build/wjpack, makes
# the sample savegame with the project's fixture tool, extracts it and packs it
# back, and checks that the new savegame holds the same uncompressed bytes.
set -euo pipefail

cd "$(dirname "$0")/.."
tools/setup.sh build -DCMAKE_BUILD_TYPE=Release

work=build/sample
rm -rf "$work"
mkdir -p "$work"
build/wjfixture sample "$work/sample.sav"

cd "$work"
../wjpack -x sample.sav
../wjpack -c sample

# Both frames of the new savegame must decode to what was extracted.
lz4 -d -c sample_new.sav | lz4 -d -c > roundtrip.data
if cmp -s roundtrip.data sample/uncompressed.data; then
    echo "Sample round trip OK: $(wc -c < roundtrip.data) bytes identical"
else
    echo "Sample round trip FAILED: the new savegame differs" >&2
    exit 1
fi
