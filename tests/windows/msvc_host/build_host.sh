#!/usr/bin/env bash
# Builds the Microsoft-ABI host: clang in Microsoft mode without a C++ library, linked by lld-link
# against MinGW's import libraries of the system DLLs.
#
#   build_host.sh OUT.exe INCLUDE_DIR [TALVEN_LIB]
#
# With TALVEN_LIB (talven.lib) the host is linked against the library; without it, it loads
# talven.dll with LoadLibrary.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 2 ] || { echo "usage: $0 OUT.exe INCLUDE_DIR [TALVEN_LIB]" >&2; exit 2; }
out=$1
include=$2
import_lib=${3:-}
mingw_lib=${TALVEN_MINGW_LIB_DIR:-/usr/x86_64-w64-mingw32/lib}

defines=()
[ -n "$import_lib" ] || defines=(-DTALVEN_HOST_LOAD_LIBRARY)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
obj="$work/host.obj"
# Unwind tables as Microsoft's compiler always writes them for x64 code: without them an
# exception the host throws could not pass its own frames.
clang++ --target=x86_64-pc-windows-msvc -ffreestanding -fno-exceptions -fno-rtti -funwind-tables \
  -std=c++20 -O1 \
  -Wall -Wextra -Werror -I"$here/shim" -I"$include" "${defines[@]}" -c "$here/host.cpp" -o "$obj"
libs=("$mingw_lib/libkernel32.a" "$mingw_lib/libuser32.a" "$mingw_lib/libmsvcrt.a"
  "$mingw_lib/libntdll.a" "$mingw_lib/libole32.a")
[ -z "$import_lib" ] || libs+=("$import_lib")
lld-link /nologo /entry:mainCRTStartup /subsystem:console /nodefaultlib /out:"$out" "$obj" \
  "${libs[@]}"
