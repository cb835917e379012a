#!/usr/bin/env bash
# Puts puppeteer-core into a folder of the build (never into the repository). No browser is
# downloaded: the tests drive Debian's Chromium.
set -euo pipefail
dir=$1
version=24.43.1
if [ -f "$dir/node_modules/puppeteer-core/package.json" ] &&
   grep -q "\"version\": \"$version\"" "$dir/node_modules/puppeteer-core/package.json"; then
  exit 0
fi
if ! command -v npm >/dev/null; then
  # shellcheck source=../../scripts/lib/common.sh
  . "$(dirname "$0")/../../scripts/lib/common.sh"
  install_missing npm
fi
mkdir -p "$dir"
cd "$dir"
PUPPETEER_SKIP_DOWNLOAD=1 npm install --no-audit --no-fund --no-save --loglevel=error \
  "puppeteer-core@$version"
