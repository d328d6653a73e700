#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Every include points downwards: a folder of src/ may include only itself
# and the folders below it, and only src/database speaks to SQLite. Run by
# CTest; prints each include or call that breaks the order and fails on any.
set -euo pipefail
src=${1:-$(dirname "$0")/../src}
cd "$src"

# folder: the folders its files may include
declare -A allowed=(
  [common]="common"
  [database]="common database"
  [core/scan]="common database core/scan"
  [core/zip]="common database core/zip"
  [core/system]="common database core/system"
  [core/engine]="common database core/scan core/zip core/system core/engine"
  [core/operations]="common database core/scan core/zip core/system core/engine core/operations"
  [transport]="common database core transport"
  [reports]="common database core reports"
  [notify]="common notify"
  [gui]="common database core transport reports notify gui"
  [cli]="common database core transport reports notify cli"
  [.]="common database core transport reports notify gui"
)

bad=0
while IFS= read -r file; do
  folder=$(dirname "$file"); folder=${folder#./}
  case $folder in core/*) ;; *) folder=${folder%%/*} ;; esac
  if [[ -z ${allowed[$folder]+set} ]]; then
    echo "$file: folder $folder has no place in the layer order"; bad=1; continue
  fi
  while IFS= read -r target; do
    ok=0
    for a in ${allowed[$folder]}; do
      [[ $target == "$a"/* ]] && ok=1 && break
    done
    if (( !ok )); then echo "$file includes \"$target\", above its layer"; bad=1; fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file" | grep / || true)
done < <(find . -name '*.h' -o -name '*.cpp' | sed 's#^\./##')

# SQLite is the database layer's alone: above it the catalogue is reached
# through named functions, never through SQL or SQLite's own calls.
while IFS= read -r hit; do
  echo "$hit: SQLite outside src/database"; bad=1
done < <(find . \( -name '*.h' -o -name '*.cpp' \) -not -path './database/*' -print0 |
  xargs -0 grep -nE '#[[:space:]]*include[[:space:]]*[<"](sqlite3\.h|database/sqlite\.h)[>"]|\bsqlite3_[a-z_]+[[:space:]]*\(' /dev/null |
  sed 's#^\./##' || true)
exit $bad
