#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The installed layout: `cmake --install` into a temporary DESTDIR, then the
# installed programs run as an ordinary user with a temporary HOME. The
# catalogue must land in ~/.local/share/quillmere, nothing may be written
# beside the executables, and the desktop program must start offscreen with
# its style sheets found in share/quillmere.
#   test_install.sh BUILD_DIR
set -u
build=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d /tmp/qm-install-XXXXXX)
gui_pid=
cleanup() {
  [ -n "$gui_pid" ] && kill "$gui_pid" 2> /dev/null
  rm -rf "$work"
}
trap cleanup EXIT
chmod 0755 "$work"
dest=$work/root
home=$work/home
mkdir -p "$home"

# GIVEN the programs installed under /usr in a DESTDIR
DESTDIR=$dest cmake --install "$build" --prefix /usr > "$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install failed"; }
bin=$dest/usr/bin
for f in bin/quillmere bin/quillmere-cli share/quillmere/css/dark.css share/quillmere/images/icon_64.png \
         share/applications/org.quillmere.QuillMere.desktop share/metainfo/org.quillmere.QuillMere.metainfo.xml \
         share/icons/hicolor/scalable/apps/quillmere.svg share/icons/hicolor/64x64/apps/quillmere.png \
         share/man/man1/quillmere-cli.1.gz; do
  [ -e "$dest/usr/$f" ] || fail "not installed: /usr/$f"
done
chown -R 65534:65534 "$home"
before=$(ls -A "$bin")

# Runs a command as the user nobody with the temporary HOME.
user=(env -i PATH=/usr/bin:/bin HOME="$home" LC_ALL=C.UTF-8 QT_QPA_PLATFORM=offscreen
      setpriv --reuid=65534 --regid=65534 --clear-groups)
as_user() { "${user[@]}" "$@"; }

# WHEN the installed desktop program starts (as a plain command, not through
# the function: "&" on a function starts a subshell, and $! would be that
# shell's, leaving the program running after the test)
"${user[@]}" "$bin/quillmere" > "$work/gui.out" 2> "$work/gui.err" &
gui_pid=$!
db=$home/.local/share/quillmere/quillmere.db
for _ in $(seq 100); do
  [ -s "$db" ] && break
  kill -0 "$gui_pid" 2> /dev/null || break
  sleep 0.1
done
# THEN it creates its catalogue under ~/.local/share and shows its window
[ -s "$db" ] || { cat "$work/gui.err" >&2; fail "the desktop program created no catalogue at $db"; }
sleep 2
kill -0 "$gui_pid" 2> /dev/null || { cat "$work/gui.err" >&2; fail "the desktop program ended at start"; }
kill "$gui_pid"
wait "$gui_pid" 2> /dev/null
gui_pid=
# and the program was the one that ended
pgrep -f "^$bin/quillmere\$" > /dev/null && fail "the desktop program still runs after it was stopped"
# and found its style sheets
if grep -q "style sheets" "$work/gui.err"; then cat "$work/gui.err" >&2; fail "themes not found"; fi

# WHEN the installed quillmere-cli works on the catalogue
as_user "$bin/quillmere-cli" set create Documents > "$work/cli.out" 2> "$work/cli.err" ||
  { cat "$work/cli.err" >&2; fail "quillmere-cli set create failed"; }
as_user "$bin/quillmere-cli" set list > "$work/list.out" 2>&1 || fail "quillmere-cli set list failed"
as_user "$bin/quillmere-cli" --help > "$work/help.out" 2>&1 || fail "quillmere-cli --help failed"

# THEN it shares the desktop program's catalogue and names it in its help
grep -q "	Documents	" "$work/list.out" || { cat "$work/list.out" >&2; fail "the set is not in the catalogue"; }
grep -qxF "Catalogue in use: $db" "$work/help.out" || { tail -3 "$work/help.out" >&2; fail "--help does not name $db"; }
# and nothing was written beside the executables
after=$(ls -A "$bin")
[ "$before" = "$after" ] || fail "files appeared beside the executables: $after"
echo "installed layout: catalogue at $db, assets from /usr/share/quillmere"
