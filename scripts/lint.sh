#!/usr/bin/env bash
# Static analysis of src/ and client/: clang-tidy (checks in .clang-tidy, all of them errors) and
# cppcheck (warning, performance, portability); and the house format (.clang-format) of every C++
# file. Exits non-zero on any finding.
#   scripts/lint.sh            uses build/wine (configured here if needed)
#   BUILD_DIR=dir scripts/lint.sh
# clang-tidy reads the build's compile_commands.json; it is told the mingw-w64 target and the
# C++ include directories of the cross compiler, which clang does not find by itself.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/lib.sh
command -v clang-tidy >/dev/null || install_missing clang-tidy
command -v cppcheck >/dev/null || install_missing cppcheck
command -v clang-format >/dev/null || install_missing clang-format

BUILD_DIR="${BUILD_DIR:-build/wine}"
CXX=i686-w64-mingw32-g++-posix
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  bash scripts/setup.sh
  configure_build "$BUILD_DIR" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
elif [ ! -f "$BUILD_DIR/compile_commands.json" ]; then
  cmake -S . -B "$BUILD_DIR" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
fi
# The version header is generated at build time; clang-tidy needs it to parse main.cpp's peers.
cmake --build "$BUILD_DIR" --target pi_core pi_client >/dev/null

# The cross compiler's C++ headers (not its own builtin headers, which clang brings itself).
extra=(--extra-arg=--target=i686-w64-mingw32)
while read -r dir; do
  case "$dir" in
    */include-fixed | */gcc/i686-w64-mingw32/*/include) continue ;;
  esac
  extra+=("--extra-arg=-isystem$dir")
done < <(echo | "$CXX" -xc++ -E -v - 2>&1 |
  sed -n '/#include <...> search starts here/,/End of search list/p' | sed -n 's/^ \(\/.*\)$/\1/p')

mapfile -t files < <(find src client -name '*.cpp' | sort)
status=0

echo "clang-tidy: ${#files[@]} files"
if ! printf '%s\n' "${files[@]}" |
  xargs -P "$(nproc)" -n 1 clang-tidy -p "$BUILD_DIR" --quiet "${extra[@]}" \
    2> >(grep -vE '^[0-9]+ warnings? (and [0-9]+ errors? )?generated' >&2); then
  status=1
fi

echo "cppcheck"
if ! cppcheck --enable=warning,performance,portability --std=c++20 --platform=win32W --library=windows \
  -D_WIN32 -DUNICODE -D_UNICODE -Isrc -Iclient --inline-suppr --suppress=missingIncludeSystem \
  --error-exitcode=1 --quiet --template='{file}:{line}: {severity}: {message} [{id}]' src client; then
  status=1
fi

echo "clang-format"
if ! git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror; then
  status=1
fi

if [ $status -eq 0 ]; then echo "lint: no findings"; else echo "lint: findings above"; fi
exit $status
