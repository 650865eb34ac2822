#!/usr/bin/env bash
# The Windows package as a host's developer gets it: packs what out/windows holds
# (scripts/build-windows.sh --package-only), unpacks the zip, checks its contents, builds the
# Microsoft-ABI host against the package alone (its headers and talven.lib) and runs the host's
# slot check with the package's DLLs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
dir=$(mktemp -d "${TMPDIR:-/tmp}/talven-package.XXXXXX")
trap 'rm -rf "$dir"' EXIT

if ! "$root/scripts/build-windows.sh" --package-only >"$dir/package.log" 2>&1; then
  cat "$dir/package.log" >&2
  exit 1
fi
tail -n 1 "$dir/package.log"
python3 -m zipfile -e "$root/out/windows/talven-windows-x64.zip" "$dir"
package="$dir/talven-windows-x64"

status=0
for file in bin/talven.dll bin/rtcsim.dll lib/talven.lib include/talven/voice_helper.h \
  include/talven/talven_c.h README.txt licenses/OpenSSL.txt licenses/jsoncpp.txt \
  licenses/libwebsockets.txt licenses/mingw-w64-runtime-and-winpthreads.txt \
  licenses/gcc-runtime-libstdc++-libgcc.txt; do
  [ -s "$package/$file" ] || { echo "FAIL the package has no $file"; status=1; }
done
if ! grep -q "RUNTIME LIBRARY EXCEPTION" "$package/licenses/gcc-runtime-libstdc++-libgcc.txt"; then
  echo "FAIL the GCC runtime licence lacks the runtime library exception"
  status=1
fi
[ "$status" -eq 0 ] || exit 1

"$here/build_host.sh" "$package/bin/msvc_host.exe" "$package/include" "$package/lib/talven.lib"
"$here/run_host.sh" "$package/bin/msvc_host.exe" --slots-only
