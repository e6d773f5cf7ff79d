#!/usr/bin/env bash
# Sets up and builds the engine's module, then runs its main job: calls
# between two node processes, each loading the module as its own user.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target binding
node tools/demo_call.js build/binding/binding.node
