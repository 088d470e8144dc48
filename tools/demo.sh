#!/usr/bin/env bash
# The demo: a reflash of the virtual ECU with the loader, end to end.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
echo "kv3loader has no virtual ECU to talk to yet; this runs the loader as far as it goes today."
set +e
"$build/kv3loader" -f /nonexistent.s19 -c /dev/null
echo "kv3loader exited with status $?"
