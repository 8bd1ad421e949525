#!/usr/bin/env bash
# Makes the Debian package from this build, checks it with the distribution's checkers, unpacks it
# into a scratch root and runs both programs from there.
#   package_test.sh BUILD_DIR VERSION
set -uo pipefail
build=$1
version=$2

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
for tool in cpack dpkg-deb dpkg-shlibdeps lintian desktop-file-validate appstreamcli readelf; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (tools/deps installs it)" >&2; exit 1; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  echo "FAIL: cpack could not make the package" >&2
  exit 1
fi
deb="$scratch/out/rk35e_${version}_$(dpkg --print-architecture).deb"
if [ ! -f "$deb" ]; then
  ls -l "$scratch/out" >&2
  echo "FAIL: no $deb" >&2
  exit 1
fi

# ---- control fields: the build's version, dependencies found from the shared libraries ----
[ "$(dpkg-deb -f "$deb" Package)" = rk35e ] || fail "package name: $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version: $(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
depended=$(tr ',|' '\n\n' <<<"$depends" | awk '{ print $1 }')
for library in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 libqt6serialport6 libqt6core5compat6 \
  qt6-translations-l10n libmosquitto1 libsqlite3-0 adduser fonts-liberation2; do
  grep -qxF "$library" <<<"$depended" || fail "Depends lacks $library: $depends"
done

# ---- contents ----
root="$scratch/root"
dpkg -x "$deb" "$root"
metainfo=$(find "$root/usr/share/metainfo" -name '*.metainfo.xml' 2>/dev/null | head -n 1)
[ -n "$metainfo" ] || fail "no AppStream metainfo under /usr/share/metainfo"
for file in usr/bin/rk35e usr/bin/rk35e-logger usr/bin/veltor-sim usr/share/applications/rk35e.desktop \
  lib/systemd/system/rk35e-logger@.service etc/rk35e/logger.ini usr/share/doc/rk35e/examples/logger.ini \
  usr/share/man/man1/rk35e-logger.1.gz \
  usr/share/icons/hicolor/scalable/apps/rk35e.svg usr/share/man/man1/rk35e.1.gz \
  usr/share/man/man1/veltor-sim.1.gz usr/share/doc/rk35e/copyright usr/share/doc/rk35e/changelog.gz; do
  [ -f "$root/$file" ] || fail "missing /$file"
done
for program in rk35e rk35e-logger veltor-sim; do
  [ -x "$root/usr/bin/$program" ] || fail "/usr/bin/$program is not executable"
  ! readelf -S "$root/usr/bin/$program" | grep -q '\.symtab' || fail "/usr/bin/$program is not stripped"
done
# Owned by root, directories 0755, files 0644 or 0755.
bad_modes=$(dpkg-deb -c "$deb" | awk '$2 != "root/root" || !($1 ~ /^(drwxr-xr-x|-rw-r--r--|-rwxr-xr-x|lrwxrwxrwx)$/)')
[ -z "$bad_modes" ] || fail "owners or permissions: $bad_modes"
[ "$(grep -c "^rk35e ($version)" <(zcat "$root/usr/share/doc/rk35e/changelog.gz"))" -ge 1 ] ||
  fail "the changelog has no entry for $version"

# The logger as a service: its configuration is a conffile, postinst makes its user in dialout,
# the unit runs one bus of that configuration as that user.
control="$scratch/control"
dpkg-deb -e "$deb" "$control"
grep -qx /etc/rk35e/logger.ini "$control/conffiles" || fail "/etc/rk35e/logger.ini is not a conffile"
[ -x "$control/postinst" ] && grep -q 'rk35e-logger dialout' "$control/postinst" ||
  fail "postinst does not put the logger's user into dialout"
unit="$root/lib/systemd/system/rk35e-logger@.service"
grep -qx 'ExecStart=/usr/bin/rk35e-logger --config /etc/rk35e/logger.ini --bus %i' "$unit" || fail "the unit's ExecStart"
grep -qx 'User=rk35e-logger' "$unit" || fail "the unit runs as another user"

# ---- the checkers of the distribution ----
desktop-file-validate "$root/usr/share/applications/rk35e.desktop" || fail "desktop-file-validate refuses the desktop entry"
grep -qx 'Icon=rk35e' "$root/usr/share/applications/rk35e.desktop" || fail "the desktop entry names no icon rk35e"
[ -z "$metainfo" ] || appstreamcli validate --no-net "$metainfo" || fail "appstreamcli refuses $metainfo"
lintian --fail-on error --display-level '>=warning' --tag-display-limit 0 "$deb" || fail "lintian reports errors"

# ---- both programs run from the scratch root ----
export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR="$scratch/runtime"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
shown=$("$root/usr/bin/rk35e" --version 2>&1) || fail "rk35e --version failed: $shown"
[ "$shown" = "RK-35e $version" ] || fail "rk35e --version shows: $shown"
for program in rk35e rk35e-logger veltor-sim; do
  help=$("$root/usr/bin/$program" --help 2>&1) || fail "$program --help failed: $help"
  [[ "$help" == "Usage: $program "* ]] || fail "$program --help shows: $help"
  # Every option the program lists is in its manual page.
  page=$(zcat "$root/usr/share/man/man1/$program.1.gz" | sed 's/\\-/-/g')
  for option in $(grep -o -- '--[a-z][a-z-]*' <<<"$help" | sort -u); do
    grep -q -- "$option" <<<"$page" || fail "the manual page of $program lacks $option"
  done
done
# The example configuration is sound as shipped, with the database's folder that the package's
# configure step makes (here inside the unpacked tree).
mkdir -p "$root/var/lib/rk35e"
sed "s#/var/lib/rk35e#$root/var/lib/rk35e#" "$root/etc/rk35e/logger.ini" >"$root/etc/rk35e/logger.checked.ini"
checked=$("$root/usr/bin/rk35e-logger" --config "$root/etc/rk35e/logger.checked.ini" --check 2>&1) ||
  fail "rk35e-logger --check refuses the shipped configuration: $checked"
# So is every setting that veltor-sim lists (the lines "  name[=...]" of its SETTINGS).
settings=$("$root/usr/bin/veltor-sim" --help | sed -n '/^SETTINGS/,/^$/p' | sed -n 's/^  \([a-z][a-z_]*\)[^a-z_].*/\1/p')
[ -n "$settings" ] || fail "veltor-sim --help lists no settings"
page=$(zcat "$root/usr/share/man/man1/veltor-sim.1.gz")
for setting in $settings; do
  grep -Eq "^\.B[IR]? $setting( |=|$)" <<<"$page" || fail "the manual page of veltor-sim lacks the setting $setting"
done

[ "$failures" -eq 0 ] || exit 1
echo "package $(basename "$deb") checked"
