#!/bin/sh
# Makes the help's pictures (resources/images/help-<topic>-<page>.png) from screenshots of
# Quenlo's own screens, drawn by the settings screenshot test at a phone's size. Run it
# from the repository after changing a screen the help shows:
#
#     resources/help/make_help_pictures.sh [build folder, default build-asan]
set -eu
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build-asan}
cmake --build "$here/$build" --target settings_screenshot_test
cd "$here/$build"
QUENLO_HELP_PICTURES_DIR="$here/resources/images" ctest -R '^settings_screenshot_test$' --output-on-failure
ls "$here"/resources/images/help-*.png
