#!/usr/bin/env bash
# Runs the extension's whole-path test in a headless desktop session of its own.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec bash "$here/../../scripts/desktop-session" run -- node --test --test-timeout=240000 "$here/e2e_test.mjs"
