#!/usr/bin/env bash
# The engine's changes to Opus live in patches/opus/ko_opus.patch, a unified
# diff against the pristine source that scripts/setup.sh fetches.
#   scripts/opus_patch.sh edit DIR   pristine source + the patch, in DIR/opus-1.3.1
#   scripts/opus_patch.sh diff DIR   rewrite the patch from DIR/opus-1.3.1
# After a diff, scripts/setup.sh unpacks the cache's tree anew.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cache=${KO_CACHE_DIR:-$top/.cache}
tarball=$cache/src/opus_1.3.1.orig.tar.gz
patch_file=$top/patches/opus/ko_opus.patch

[ $# -eq 2 ] || { echo "usage: $0 edit|diff DIR" >&2; exit 2; }
[ -f "$tarball" ] || { echo "$tarball missing: run scripts/setup.sh" >&2; exit 1; }
dir=$(mkdir -p "$2" && cd "$2" && pwd)

case $1 in
  edit)
    rm -rf "$dir/opus-1.3.1"
    tar -xzf "$tarball" -C "$dir"
    if [ -f "$patch_file" ]; then
      patch -d "$dir/opus-1.3.1" -p1 --batch --quiet --no-backup-if-mismatch <"$patch_file"
    fi
    echo "edit $dir/opus-1.3.1, then: $0 diff $dir"
    ;;
  diff)
    [ -d "$dir/opus-1.3.1" ] || { echo "$dir/opus-1.3.1 missing" >&2; exit 1; }
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    mkdir "$work/a"
    tar -xzf "$tarball" -C "$work/a"
    mv "$work/a/opus-1.3.1" "$work/opus-1.3.1.orig"
    ln -s "$dir/opus-1.3.1" "$work/opus-1.3.1"
    # diff exits 1 when the trees differ, which is the point.
    (cd "$work" && diff -ruN -x '*.orig' -x '*.rej' -x '.complete' \
      opus-1.3.1.orig opus-1.3.1/ >"$patch_file.new") || [ $? -eq 1 ]
    sed -i -E 's#^(\+\+\+ opus-1\.3\.1)//#\1/#; s#^(---|\+\+\+) ([^\t]*)\t.*#\1 \2#' \
      "$patch_file.new"
    mv "$patch_file.new" "$patch_file"
    echo "wrote $patch_file"
    ;;
  *) echo "usage: $0 edit|diff DIR" >&2; exit 2 ;;
esac
