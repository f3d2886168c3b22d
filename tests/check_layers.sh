#!/bin/sh
# Fails when a file of the toolkit includes a header of a layer above its own. The layers, from
# the bottom: base, wire, usage, transport, api (docs/architecture.md).
# Usage: check_layers.sh SRC_OSPTK_FOLDER
cd "$1" || exit 2
found=0
rank() {
    case "$1" in
    base) echo 0 ;; wire) echo 1 ;; usage) echo 2 ;; transport) echo 3 ;; api) echo 4 ;; *) echo -1 ;;
    esac
}
for layer in base wire usage transport api; do
    own=$(rank "$layer")
    for file in "$layer"/*.h "$layer"/*.cpp; do
        [ -e "$file" ] || continue
        for target in $(sed -n 's|^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([a-z]*\)/.*|\1|p' "$file"); do
            if [ "$(rank "$target")" -gt "$own" ]; then
                echo "$file includes a header of $target, a layer above $layer"
                found=1
            fi
        done
    done
    # A header named without its folder hides the layer it comes from.
    for file in "$layer"/*.h "$layer"/*.cpp; do
        [ -e "$file" ] || continue
        for header in $(sed -n 's|^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([a-z_0-9]*\.h\)".*|\1|p' "$file"); do
            for l in base wire usage transport api; do
                if [ -e "$l/$header" ]; then
                    echo "$file includes \"$header\" without its folder ($l/)"
                    found=1
                fi
            done
        done
    done
done
exit $found
