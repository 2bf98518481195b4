#!/usr/bin/env bash
# Regenerates halyard/tl/schema/ from a schema folder (api.tl, mtproto.tl, secret.tl) and formats it.
set -euo pipefail
if [[ $# -ne 1 ]]; then
    echo "usage: $0 SCHEMA_DIR" >&2
    exit 2
fi
cd "$(dirname "$0")/.."
python3 tools/tlgen/tlgen.py "$1" halyard/tl/schema
