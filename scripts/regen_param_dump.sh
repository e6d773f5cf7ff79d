#!/usr/bin/env bash
# Rewrites the layout snapshot of the parameter dump that the params tests
# compare with: tests/pjmedia/params/data/voip_params_layout_dump.txt.
#
# Usage: scripts/regen_param_dump.sh [build-dir]     (default: build)
#
# Run it after a change to the dump's layout (a member added, moved or
# renamed, a section, a title, the line cutting), then review the diff
# before committing. Default values are not in the snapshot: changing one
# needs no regeneration.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$top/$build" ;; esac
out="$top/tests/pjmedia/params/data/voip_params_layout_dump.txt"

cmake --build "$build" --target ko_param_layout_dump -j8
tmp=$(mktemp "${out}.XXXXXX")
trap 'rm -f "$tmp"' EXIT
"$build/ko_param_layout_dump" >"$tmp"
mv "$tmp" "$out"
trap - EXIT
echo "wrote $out"
git -C "$top" diff --stat -- "$out" || true
