#!/usr/bin/env bash
# Builds the module and shows what it exports.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh build
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target mux_alsa_plugin
nm -D --defined-only build/libasound_module_pcm_mux_alsa_plugin.so
