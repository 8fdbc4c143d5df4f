#!/usr/bin/env bash
# The agent console's figures in Debian's chromium against the built kiv (see README.md).
#   bench/console_run.sh [BUILD_DIR]        (default build/release; needs kiv built there with the console)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$here/build/release}" && pwd)"
cd "$here/web/console"
KIV_BIN="$build/kiv" PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 exec node e2e/run.mjs --bench
