#!/usr/bin/env bash
# The program as a desktop user gets it: installed files, the menu entry, the
# brindlemark-connect: link handler and the Debian package.
#
#   desktop_integration.sh tree BUILD_DIR   install into a fresh folder (DESTDIR) and check
#                                           it with private XDG folders
#   desktop_integration.sh deb BUILD_DIR    build the package, lintian, dpkg -i, the same
#                                           checks on the installed system, dpkg --purge
#   desktop_integration.sh window BUILD_DIR started as the menu starts it, on an X display
#                                           (Xvfb), the window carries the entry's class
#
# The first two end with a link opened by xdg-open while one instance runs:
# the link must reach that instance ("uri:received") and the started process
# must exit. Nothing of the machine's desktop settings is read or changed: HOME
# and every XDG folder are private, and the deb mode removes its package
# again. Exit status 77 means skipped (said why on standard output).
set -euo pipefail
mode=${1:?usage: desktop_integration.sh tree|deb|window BUILD_DIR}
build=$(cd "${2:?usage: desktop_integration.sh tree|deb|window BUILD_DIR}" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
version=$(tr -d '[:space:]' <"$src/VERSION")
entry=brindlemark-connect.desktop
scheme=x-scheme-handler/brindlemark-connect
# A link as an administrator sends it: several parameters, escapes and "&",
# which must survive xdg-open's shell unchanged.
link='brindlemark-connect://enroll?broker=wss%3A%2F%2Fbroker.example%3A18443&tenant=acme&token=t0k%2B1&user_id=7&expires_at=2030-01-01T00%3A00%3A00Z'

skip() {
  echo "SKIP: $*"
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (scripts/install-deps installs it)"
  done
}

need desktop-file-validate appstreamcli xdg-mime xdg-open update-desktop-database file
if [ "$mode" = deb ]; then
  [ "$(id -u)" -eq 0 ] || skip "installing the package with dpkg needs root"
  need dpkg dpkg-deb dpkg-query cpack lintian flock
fi
[ "$mode" != window ] || need Xvfb xdotool

tmp=$(mktemp -d "${TMPDIR:-/tmp}/brm-desktop.XXXXXX")
instance_pid=""
xvfb_pid=""
installed_by_us=""
cleanup() {
  local status=$? pid
  set +e
  exec 3>&-
  for pid in "$instance_pid" "$xvfb_pid"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill "$pid"
      wait "$pid" 2>/dev/null
    fi
  done
  if [ -n "$installed_by_us" ]; then
    dpkg_locked --purge brindlemark-connect >"$tmp/purge.log" 2>&1 || {
      echo "could not remove the package again:" >&2
      cat "$tmp/purge.log" >&2
      status=1
    }
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT

# dpkg refuses at once when another program holds its lock (an apt run of a
# colleague or of install-deps): wait for it instead.
dpkg_locked() {
  local _ out
  for _ in $(seq 1 120); do
    if out=$(dpkg "$@" 2>&1); then
      printf '%s\n' "$out"
      return 0
    fi
    if ! grep -q "lock" <<<"$out"; then
      printf '%s\n' "$out"
      return 1
    fi
    sleep 1
  done
  printf '%s\n' "$out"
  return 1
}

# The desktop's view of the installed files, from nothing but private folders
# and the given data folders. No desktop session: the generic lookups of
# xdg-utils, as on a plain window manager, with a display name so xdg-open
# uses desktop entries at all (only the window mode opens a window, on its
# own Xvfb).
display=:brm-no-display
desktop_env() {
  local data_dirs=$1 path=$2
  shift 2
  env -i HOME="$tmp/home" PATH="$path" LANG=C.UTF-8 \
    XDG_CONFIG_HOME="$tmp/home/.config" XDG_CONFIG_DIRS="$tmp/etc-xdg" \
    XDG_DATA_HOME="$tmp/home/.local/share" XDG_DATA_DIRS="$data_dirs" \
    XDG_CURRENT_DESKTOP=X-Generic DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-bus" \
    DISPLAY="$display" "$@"
}
mkdir -p "$tmp/home/.config" "$tmp/home/.local/share" "$tmp/etc-xdg"

# check_files ROOT: the installed files under ROOT (/usr/... inside), which
# holds nothing else.
check_files() {
  local root=$1 share=$1/usr/share f size
  for f in "$root/usr/bin/brindlemark-connect" "$root/usr/lib/brindlemark-connect/brindlemark-connect-window.so" \
    "$share/applications/$entry" \
    "$share/metainfo/com.brindlemark.Connect.metainfo.xml" \
    "$share/icons/hicolor/scalable/apps/brindlemark-connect.svg" \
    "$share/man/man1/brindlemark-connect.1.gz" "$share/doc/brindlemark-connect/copyright"; do
    [ -f "$f" ] || fail "not installed: ${f#"$root"}"
  done
  [ -x "$root/usr/bin/brindlemark-connect" ] || fail "the program is not executable"
  for size in 16 22 24 32 48 64 128 256 512; do
    f="$share/icons/hicolor/${size}x${size}/apps/brindlemark-connect.png"
    [ -f "$f" ] || fail "no ${size}x${size} icon"
    file -b "$f" | grep -q "^PNG image data, $size x $size," || fail "${size}x${size} icon is $(file -b "$f")"
  done

  desktop-file-validate "$share/applications/$entry" || fail "desktop-file-validate refused $entry"
  grep -qx 'Exec=brindlemark-connect %u' "$share/applications/$entry" || fail "Exec line of $entry"
  grep -qx "MimeType=$scheme;" "$share/applications/$entry" || fail "MimeType line of $entry"
  grep -qx 'Icon=brindlemark-connect' "$share/applications/$entry" || fail "Icon line of $entry"
  appstreamcli validate --no-net "$share/metainfo/com.brindlemark.Connect.metainfo.xml" ||
    fail "appstreamcli refused the metainfo"
  grep -q "<release version=\"$version\" date=\"[0-9]\{4\}-[0-9][0-9]-[0-9][0-9]\"/>" \
    "$share/metainfo/com.brindlemark.Connect.metainfo.xml" || fail "the metainfo does not name release $version"
  "$root/usr/bin/brindlemark-connect" --version | grep -qx "brindlemark-connect $version" ||
    fail "the installed program is not version $version"

  # Nothing installed may point back into the tree it was built from (the
  # manual page and changelog are compressed: look inside them too).
  local hits
  hits=$(grep -rlaF -e "$src" -e "$build" "$root/usr" || true)
  for f in "$share/man/man1/brindlemark-connect.1.gz" "$share/doc/brindlemark-connect/changelog.gz"; do
    [ -f "$f" ] && zcat "$f" | grep -qaF -e "$src" -e "$build" && hits+=" $f"
  done
  [ -z "$hits" ] || fail "installed files name the build path: $hits"
}

# check_handler DATA_DIRS PATH: the scheme's default handler is our entry,
# and a link opened with xdg-open reaches the one running instance.
check_handler() {
  local data_dirs=$1 path=$2 handler
  handler=$(desktop_env "$data_dirs" "$path" xdg-mime query default "$scheme")
  [ "$handler" = "$entry" ] || fail "xdg-mime names '$handler' as the handler of $scheme, not $entry"

  # One instance on the stdio shell, its input held open on a pipe.
  mkfifo "$tmp/instance.in"
  desktop_env "$data_dirs" "$path" brindlemark-connect --shell=stdio \
    <"$tmp/instance.in" >"$tmp/instance.out" 2>"$tmp/instance.err" &
  instance_pid=$!
  exec 3>"$tmp/instance.in"
  echo '{"id":"ready","call":"ActiveDevice","args":[]}' >&3
  wait_line '{"id":"ready","result":""}' || fail "the instance did not start: $(cat "$tmp/instance.err")"

  local status=0
  desktop_env "$data_dirs" "$path" timeout 60 xdg-open "$link" >"$tmp/open.out" 2>"$tmp/open.err" || status=$?
  [ "$status" -eq 0 ] || fail "xdg-open ended with status $status: $(cat "$tmp/open.out" "$tmp/open.err")"
  grep -q "ipc: handed the link to the running instance" "$tmp/open.err" ||
    fail "the started process did not hand the link over: $(cat "$tmp/open.err")"
  local expected
  expected=$(printf '{"event":"uri:received","args":["%s"]}' "$link")
  wait_line "$expected" || fail "the running instance did not receive the link; its output: $(cat "$tmp/instance.out")"

  # The end of its input closes the instance.
  exec 3>&-
  wait "$instance_pid" || fail "the instance ended with status $?"
  instance_pid=""
  rm -f "$tmp/instance.in"
}

# The package that installed a library; with merged /usr a path may be
# known to dpkg under its /lib or its /usr/lib name only.
owner_of() {
  local p out candidates=("$1" "$(readlink -f "$1")")
  for p in "$1" "$(readlink -f "$1")"; do
    case $p in
      /usr/*) candidates+=("${p#/usr}") ;;
      *) candidates+=("/usr$p") ;;
    esac
  done
  for p in "${candidates[@]}"; do
    if out=$(dpkg -S "$p" 2>/dev/null); then
      head -n 1 <<<"$out" | cut -d: -f1
      return 0
    fi
  done
  return 1
}

wait_line() {
  local _
  for _ in $(seq 1 300); do
    grep -qxF -- "$1" "$tmp/instance.out" && return 0
    kill -0 "$instance_pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -qxF -- "$1" "$tmp/instance.out"
}

case "$mode" in
  tree)
    root="$tmp/root"
    DESTDIR="$root" cmake --install "$build" --prefix /usr --component connect >"$tmp/install.log" ||
      fail "cmake --install failed: $(cat "$tmp/install.log")"
    check_files "$root"
    outside=$(find "$root" -mindepth 1 -maxdepth 1 ! -path "$root/usr")
    [ -z "$outside" ] || fail "installed outside the prefix: $outside"
    # What the package's post-install does for the system's folders.
    update-desktop-database "$root/usr/share/applications"
    grep -qx "$scheme=$entry;" "$root/usr/share/applications/mimeinfo.cache" ||
      fail "the desktop database does not list $entry for $scheme: $(cat "$root/usr/share/applications/mimeinfo.cache")"
    check_handler "$root/usr/share" "$root/usr/bin:/usr/bin:/bin"
    echo "PASS: installed tree"
    ;;

  deb)
    # One package test at a time on this machine, whichever tree runs it.
    lockdir=/run/lock
    [ -d "$lockdir" ] && [ -w "$lockdir" ] || lockdir=/tmp
    exec 9>"$lockdir/brm-desktop-package-test.lock"
    flock -w 600 9 || fail "another package test held its lock for 10 minutes"
    if dpkg-query -W -f='${Status}' brindlemark-connect 2>/dev/null | grep -q "ok installed"; then
      skip "a brindlemark-connect package is installed on this machine already; it is left alone"
    fi
    cpack --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1 ||
      fail "cpack failed: $(cat "$tmp/cpack.log")"
    deb="$tmp/pkg/brindlemark-connect_${version}_$(dpkg --print-architecture).deb"
    [ -f "$deb" ] || fail "cpack wrote no $deb: $(ls "$tmp/pkg")"

    # What the package holds, checked before anything is installed.
    dpkg-deb -x "$deb" "$tmp/unpacked"
    check_files "$tmp/unpacked"

    # The dependencies are computed: the package of every library the
    # program or its window module links must be among them.
    depends=$(dpkg-deb -f "$deb" Depends)
    depends_names=$(tr ',|' '\n' <<<"$depends" | awk '{print $1}')
    for program in "$tmp/unpacked/usr/bin/brindlemark-connect" \
      "$tmp/unpacked/usr/lib/brindlemark-connect/brindlemark-connect-window.so"; do
      resolved=$(ldd "$program" | awk '$2 == "=>" {print $1, $3}')
      for lib in $(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        path=$(awk -v l="$lib" '$1 == l {print $2; exit}' <<<"$resolved")
        if [ -z "$path" ] || [ "$path" = "not" ]; then fail "${program##*/} links $lib, which this machine lacks"; fi
        owner=$(owner_of "$path") || fail "no installed package holds $path"
        grep -qxF "$owner" <<<"$depends_names" || fail "$lib comes from $owner, which Depends lacks: $depends"
      done
    done
    # Listed whole first: grep -q leaving early would break tar's pipe, and
    # pipefail would count that as a missing file.
    controls=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
    grep -qx './postinst' <<<"$controls" || fail "the package has no postinst"
    grep -qx './postrm' <<<"$controls" || fail "the package has no postrm"

    lintian --tag-display-limit 0 "$deb" >"$tmp/lintian.log" 2>&1 || true
    sed 's/^/lintian: /' "$tmp/lintian.log"
    ! grep -q '^E: ' "$tmp/lintian.log" || fail "lintian reports errors"

    installed_by_us=1
    dpkg_locked -i "$deb" >"$tmp/dpkg.log" || fail "dpkg -i failed: $(cat "$tmp/dpkg.log")"
    dpkg -V brindlemark-connect || fail "the installed files differ from the package's"
    grep -q "^$scheme=.*$entry" /usr/share/applications/mimeinfo.cache ||
      fail "the system's desktop database does not list $entry for $scheme"
    check_handler /usr/share "/usr/bin:/bin"

    dpkg_locked --purge brindlemark-connect >"$tmp/purge.log" || fail "dpkg --purge failed: $(cat "$tmp/purge.log")"
    installed_by_us=""
    [ ! -e /usr/bin/brindlemark-connect ] || fail "the program stayed after the package was removed"
    ! grep -q "^$scheme=" /usr/share/applications/mimeinfo.cache 2>/dev/null ||
      fail "the desktop database still offers a handler for $scheme after the removal"
    echo "PASS: Debian package"
    ;;

  window)
    root="$tmp/root"
    DESTDIR="$root" cmake --install "$build" --prefix /usr --component connect >"$tmp/install.log" ||
      fail "cmake --install failed: $(cat "$tmp/install.log")"
    class=$(sed -n 's/^StartupWMClass=//p' "$root/usr/share/applications/$entry")
    [ -n "$class" ] || fail "$entry names no StartupWMClass"

    Xvfb -displayfd 4 -nolisten tcp -screen 0 1024x768x24 4>"$tmp/display" 2>"$tmp/xvfb.err" &
    xvfb_pid=$!
    for _ in $(seq 1 300); do
      [ -s "$tmp/display" ] && break
      kill -0 "$xvfb_pid" 2>/dev/null || skip "Xvfb did not start: $(cat "$tmp/xvfb.err")"
      sleep 0.1
    done
    [ -s "$tmp/display" ] || skip "Xvfb named no display within 30 s"
    display=":$(head -n 1 "$tmp/display")"

    # As the menu starts it: the entry's command without a link.
    desktop_env "$root/usr/share" "$root/usr/bin:/usr/bin:/bin" brindlemark-connect \
      </dev/null >"$tmp/window.out" 2>"$tmp/window.err" &
    instance_pid=$!
    window=""
    for _ in $(seq 1 300); do
      window=$(DISPLAY="$display" xdotool search --classname "^$class\$" 2>/dev/null | head -n 1 || true)
      [ -n "$window" ] && break
      kill -0 "$instance_pid" 2>/dev/null || fail "the program ended without a window: $(cat "$tmp/window.err")"
      sleep 0.1
    done
    [ -n "$window" ] || fail "no window of class $class within 30 s: $(cat "$tmp/window.err")"
    [ "$(DISPLAY="$display" xdotool getwindowname "$window")" = brindlemark-connect ] ||
      fail "the window of class $class is not the program's"
    echo "PASS: the window carries the class $class"
    ;;

  *)
    fail "unknown mode $mode (tree, deb or window)"
    ;;
esac
