#!/usr/bin/env bash
# The folders are the layers: lib/ (no widgets), windows/, programs/, and inside windows/ its folders
# from the bottom up: base/, trend/, dialogs/, viewer/, main/. A file may include a header of its own
# layer or of a layer below, never one from above; and nothing in lib/ includes a header of Qt's
# widget or GUI modules.
#   check_layers.sh SOURCE_DIR QT_HEADERS_DIR
set -uo pipefail
src=$1
qt_headers=$2
cd "$src" || exit 2
[ -d "$qt_headers/QtWidgets" ] || { echo "no QtWidgets headers under $qt_headers"; exit 2; }

# Sets $layer to the layer of the path $1 (no subshell: the loops below run it for every file).
layer_of() {
  case $1 in
    lib/*) layer=10 ;;
    windows/base/*) layer=21 ;;
    windows/trend/*) layer=22 ;;
    windows/dialogs/*) layer=23 ;;
    windows/viewer/*) layer=24 ;;
    windows/main/*) layer=25 ;;
    windows/*) layer=20 ;;
    programs/*) layer=30 ;;
    *) layer=0 ;;
  esac
}

# Where a header named by its file name lives: a source file, or a form whose header uic makes.
declare -A header_layer
while IFS= read -r file; do
  name=${file##*/}
  case $name in *.ui) name="ui_${name%.ui}.h" ;; esac
  layer_of "$file"
  l=$layer
  # A name found in several layers counts as the lowest of them.
  if [ -z "${header_layer[$name]:-}" ] || [ "$l" -lt "${header_layer[$name]}" ]; then
    header_layer[$name]=$l
  fi
done < <(find lib windows programs -type f \( -name '*.h' -o -name '*.ui' \))

failures=0
checked=0
while IFS= read -r file; do
  layer_of "$file"
  own=$layer
  while IFS= read -r included; do
    checked=$((checked + 1))
    name=${included##*/}
    l=${header_layer[$name]:-}
    if [ -n "$l" ] && [ "$l" -gt "$own" ]; then
      echo "$file (layer $own) includes $included (layer $l)"
      failures=$((failures + 1))
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
  if [ "$own" -eq 10 ]; then
    while IFS= read -r included; do
      checked=$((checked + 1))
      module=${included%%/*}
      [ "$module" = "$included" ] && module=
      if [ "$module" = QtWidgets ] || [ "$module" = QtGui ] ||
         { [ -z "$module" ] && { [ -e "$qt_headers/QtWidgets/$included" ] || [ -e "$qt_headers/QtGui/$included" ]; }; }; then
        echo "$file (lib/) includes the GUI header <$included>"
        failures=$((failures + 1))
      fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*<\(Q[^>]*\)>.*/\1/p' "$file")
  fi
done < <(find lib windows programs -type f \( -name '*.h' -o -name '*.cpp' \))

[ "$checked" -gt 0 ] || { echo "no include was checked"; exit 1; }
[ "$failures" -eq 0 ] || exit 1
echo "$checked includes checked, none from a layer above"
