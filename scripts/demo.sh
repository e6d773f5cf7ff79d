#!/usr/bin/env bash
# Sets up and builds the engine's module, then runs its main job: an audio
# call between two node processes, each loading the module as its own user
# on the simulated machine, with a generated WAV file (or the user's) as each
# microphone and a recorded one as each speaker; it ends with each
# direction's mouth-to-ear delay and quality against their thresholds, and
# exits non-zero when one fails. Arguments go to tools/demo_call.js:
#   bash scripts/demo.sh [--seconds N] [--caller-wav F] [--callee-wav F]
#                        [--drop P] [--delay MS] [--reorder P] [--seed N] [--out DIR]
#   bash scripts/demo.sh answered rejected ...   (the signaling flows alone)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target binding ko_relay ko_audio_gen ko_audio_compare \
  ko_opus_ref

# The relay the signaling flows' engines bind to, on loopback; the server
# double names it in the relay information of every call. The audio call
# starts one of its own, with the faults asked for.
relay_out=$(mktemp)
build/tools/relay/ko_relay --ip 127.0.0.1 --udp-port 0 --tcp-port 0 >"$relay_out" &
relay_pid=$!
trap 'kill "$relay_pid" 2>/dev/null; wait "$relay_pid" 2>/dev/null; rm -f "$relay_out"' EXIT
for _ in $(seq 100); do
  grep -q '^relay listening' "$relay_out" && break
  sleep 0.05
done
KO_RELAY_PORT=$(sed -n 's/^relay listening udp=\([0-9]*\) .*/\1/p' "$relay_out")
[ -n "$KO_RELAY_PORT" ] || { echo "the relay did not start" >&2; exit 1; }
echo "relay on 127.0.0.1:$KO_RELAY_PORT"
export KO_RELAY_PORT
KO_BUILD_DIR="$top/build" node tools/demo_call.js build/binding/binding.node "$@"
