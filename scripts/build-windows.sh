#!/usr/bin/env bash
# Cross-builds talven.dll, the RTC stand-in, the tests and the tools for Windows x64 into
# out/windows/ with mingw-w64.
#
# OpenSSL, jsoncpp and libwebsockets have no mingw builds in Debian: they are built statically from
# Debian's source packages once and kept outside the work tree, in
#   ${TALVEN_WINDOWS_DEPS:-/var/cache/talven/windows-deps}/<key>
# where the key names their versions and the hash of this script's dependency part (the lines up to
# "--- TALVEN" but the options), so a second run only builds TALVEN and editing the TALVEN part
# rebuilds nothing else.
# Every compile runs at the lowest priority with two jobs: the machine is shared.
#
#   scripts/build-windows.sh             dependencies (if not cached), then out/windows
#   scripts/build-windows.sh --deps-only dependencies only; prints their prefix
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
script="$root/scripts/build-windows.sh"
toolchain="$root/cmake/toolchain-mingw64.cmake"
jobs=2
heavy=(nice -n 19)

# --- options: left out of the dependency part's hash, as they do not change what it builds ----
usage() {
  cat <<'USAGE'
usage: scripts/build-windows.sh [--deps-only | --package | --package-only]

Cross-builds talven.dll, the RTC stand-in, the tests and the tools for Windows x64 into
out/windows with mingw-w64, building OpenSSL, jsoncpp and libwebsockets first when they are not
cached in ${TALVEN_WINDOWS_DEPS:-/var/cache/talven/windows-deps}.

  --deps-only     the dependencies only; prints their prefix
  --package       also writes out/windows/talven-windows-x64.zip
  --package-only  only packages what out/windows already holds
USAGE
}
deps_only=0
package=0
build=1
for arg in "$@"; do
  case "$arg" in
    --deps-only) deps_only=1 ;;
    --package) package=1 ;;
    --package-only) package=1; build=0 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "unknown argument: $arg" >&2; usage >&2; exit 2 ;;
  esac
done
# --- end of options

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive

# --- packages ------------------------------------------------------------------------------------
packages=(
  cmake ninja-build make perl dpkg-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools
  wine64 wine
  # Media Foundation decodes MP3 under Wine through GStreamer; base alone lacks the MP3 decoder.
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  lld
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "=== installing ${#missing[@]} packages (Windows build): ${missing[*]} ==="
  "${sudo_cmd[@]}" apt-get update
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# --- dependency versions and cache key -----------------------------------------------------------
# The source packages share their versions with these binary packages; the candidates are known
# offline, so a cached run asks no mirror.
candidate() { apt-cache policy "$1" | awk '/Candidate:/ {print $2}'; }
openssl_version=$(candidate libssl-dev)
jsoncpp_version=$(candidate libjsoncpp-dev)
lws_version=$(candidate libwebsockets-dev)
case "$lws_version" in
  4.1.6*) ;;
  *) echo "libwebsockets 4.1.6 expected, the archive offers '$lws_version'" >&2; exit 1 ;;
esac
script_hash=$(sed -e '/^# --- options/,/^# --- end of options/d' -e '/^# --- TALVEN/q' "$script" |
  sha256sum | cut -c1-12)
key="openssl-${openssl_version}_jsoncpp-${jsoncpp_version}_lws-${lws_version}_${script_hash}"
key=${key//[~:+]/-}
deps_root=${TALVEN_WINDOWS_DEPS:-/var/cache/talven/windows-deps}
prefix="$deps_root/$key"

# --- dependency build ----------------------------------------------------------------------------
sources_file=/etc/apt/sources.list.d/debian.sources
sources_backup=""
work=""
cleanup() {
  if [ -n "$sources_backup" ]; then
    "${sudo_cmd[@]}" cp "$sources_backup" "$sources_file"
    rm -f "$sources_backup"
    "${sudo_cmd[@]}" apt-get update -qq || true
  fi
  [ -z "$work" ] || rm -rf "$work"
}
trap cleanup EXIT

enable_source_packages() {
  if grep -q '^Types:.*deb-src' "$sources_file"; then
    return
  fi
  sources_backup=$(mktemp)
  cp "$sources_file" "$sources_backup"
  "${sudo_cmd[@]}" sed -i 's/^Types: deb$/Types: deb deb-src/' "$sources_file"
  "${sudo_cmd[@]}" apt-get update -qq
}

# apt-get source unpacks and patches the package. A mirror may serve a security update's binaries
# without its source: then the newest other Debian revision of the same upstream release that it
# does serve is built, and said so. Where no revision's packaging files can be had, the upstream
# tarball that did download is used as it is.
fetch_source() {
  local package=$1 version=$2 dir=$3
  mkdir -p "$dir"
  local upstream=${version%-*} candidates=("$version") other
  while read -r other; do
    [ "$other" = "$version" ] || [ "${other%-*}" != "$upstream" ] || candidates+=("$other")
  done < <(apt-cache showsrc "$package" | awk '/^Version:/ {print $2}' | sort -r -V -u)
  for other in "${candidates[@]}"; do
    if (cd "$dir" && apt-get source -qq "$package=$other" >/dev/null); then
      [ "$other" = "$version" ] ||
        echo "the source of $package $version cannot be had: building $other, its upstream release" >&2
      find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n1
      return
    fi
  done
  local orig
  orig=$(find "$dir" -maxdepth 1 -name '*.orig.tar.*' ! -name '*.asc' | head -n1)
  if [ -z "$orig" ]; then
    echo "no source for $package $version" >&2
    return 1
  fi
  echo "using the upstream tarball $(basename "$orig")" >&2
  tar -xf "$orig" -C "$dir"
  find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n1
}

cmake_dep() {
  local src=$1 build=$2
  shift 2
  "${heavy[@]}" cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DTALVEN_WINDOWS_DEPS_PREFIX="$prefix" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_EXPORT_NO_PACKAGE_REGISTRY=ON \
    -DBUILD_SHARED_LIBS=OFF "$@" >/dev/null
  "${heavy[@]}" ninja -C "$build" -j"$jobs" >/dev/null
  "${heavy[@]}" ninja -C "$build" install >/dev/null
}

build_dependencies() {
  local started=$SECONDS
  "${sudo_cmd[@]}" mkdir -p "$deps_root"
  rm -rf "$prefix"
  work=$(mktemp -d "$deps_root/build.XXXXXX")
  enable_source_packages

  echo "openssl $openssl_version"
  local src
  src=$(fetch_source openssl "$openssl_version" "$work/openssl")
  # no-pinshared: OpenSSL otherwise pins the module it is linked into (talven.dll) for the rest of
  # the process, and a host could never unload the library.
  (cd "$src" && "${heavy[@]}" ./Configure mingw64 no-shared no-tests no-module no-pinshared \
    --cross-compile-prefix=x86_64-w64-mingw32- --prefix="$prefix" --libdir=lib >/dev/null &&
    "${heavy[@]}" make -j"$jobs" build_libs >/dev/null && make install_dev >/dev/null)

  echo "jsoncpp $jsoncpp_version"
  src=$(fetch_source libjsoncpp "$jsoncpp_version" "$work/jsoncpp")
  cmake_dep "$src" "$work/jsoncpp-build" -DBUILD_STATIC_LIBS=ON -DBUILD_OBJECT_LIBS=OFF \
    -DJSONCPP_WITH_TESTS=OFF -DJSONCPP_WITH_POST_BUILD_UNITTEST=OFF -DJSONCPP_WITH_EXAMPLE=OFF

  echo "libwebsockets $lws_version"
  src=$(fetch_source libwebsockets "$lws_version" "$work/lws")
  local ssl="$prefix/lib/libssl.a;$prefix/lib/libcrypto.a"
  # A plain list would have CMake turn ws2_32 into a path and every OpenSSL check fail.
  cmake_dep "$src" "$work/lws-build" -DLWS_WITH_SSL=ON -DLWS_WITH_SHARED=OFF -DLWS_WITH_STATIC=ON \
    -DLWS_WITHOUT_TESTAPPS=ON -DLWS_WITH_MINIMAL_EXAMPLES=OFF -DLWS_WITH_HTTP2=OFF \
    -DLWS_WITH_ZLIB=OFF -DDISABLE_WERROR=ON \
    -DLWS_OPENSSL_INCLUDE_DIRS="$prefix/include" \
    -DLWS_OPENSSL_LIBRARIES:STRING="$ssl;-lws2_32;-lcrypt32;-lbcrypt;-lgdi32;-ladvapi32;-luser32"

  rm -rf "$work"
  work=""
  touch "$prefix/.complete"
  echo "dependencies built in $((SECONDS - started)) s into $prefix"
}

# The installed files name their prefix, so the build goes straight there; only a finished one is
# marked complete.
if [ ! -f "$prefix/.complete" ]; then
  build_dependencies
fi
if [ "$deps_only" -eq 1 ]; then
  echo "$prefix"
  exit 0
fi

# --- TALVEN --------------------------------------------------------------------------------------
#   scripts/build-windows.sh --package       also writes out/windows/talven-windows-x64.zip
#   scripts/build-windows.sh --package-only  only packages what out/windows already holds
cd "$root"
if [ "$build" -eq 1 ]; then
  # The test host's Microsoft-ABI tools and talven.lib's llvm-dlltool.
  scripts/install-deps.sh windows
  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B out/windows -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DTALVEN_WINDOWS_DEPS_PREFIX="$prefix" \
    -DCMAKE_EXPORT_NO_PACKAGE_REGISTRY=ON "${launcher[@]}" >/dev/null
  "${heavy[@]}" ninja -C out/windows -j"$jobs"
fi
[ "$package" -eq 1 ] || exit 0

# --- package -------------------------------------------------------------------------------------
# What a Windows host needs: the DLLs (stripped), the import library for
# Microsoft's linker, the headers, the licences of everything linked into talven.dll, a README.
name=talven-windows-x64
stage="$root/out/windows/package/$name"
zip="$root/out/windows/$name.zip"
rm -rf "$stage" "$zip"
mkdir -p "$stage/bin" "$stage/lib" "$stage/include/talven" "$stage/licenses"
for dll in talven.dll rtcsim.dll; do
  x86_64-w64-mingw32-strip --strip-all -o "$stage/bin/$dll" "$root/out/windows/bin/$dll"
done
cp "$root/out/windows/lib/talven.lib" "$stage/lib/"
cp "$root"/include/talven/*.h "$stage/include/talven/"

# Debian's copyright files of the packages whose sources were built, with the licence texts they
# refer to.
licence() {
  local target="$stage/licenses/$1"
  shift
  local file
  for file in "$@"; do
    [ -f "$file" ] || { echo "licence text missing: $file" >&2; exit 1; }
    { cat "$file"; echo; } >>"$target"
  done
}
common=/usr/share/common-licenses
licence OpenSSL.txt /usr/share/doc/libssl3/copyright "$common/Apache-2.0"
licence jsoncpp.txt /usr/share/doc/libjsoncpp25/copyright
licence libwebsockets.txt /usr/share/doc/libwebsockets17/copyright
licence mingw-w64-runtime-and-winpthreads.txt /usr/share/doc/mingw-w64-common/copyright
licence gcc-runtime-libstdc++-libgcc.txt /usr/share/doc/gcc-mingw-w64-base/copyright \
  "$common/GPL-3"

cat >"$stage/README.txt" <<'README'
TALVEN voice assistant for Windows x64
======================================

bin/talven.dll          the library (its C++ runtime and its dependencies are linked in; it
                        imports only Windows system DLLs and rtcsim.dll)
bin/rtcsim.dll          the stand-in for the RTC SDK; keep it beside talven.dll
lib/talven.lib          import library for Microsoft's linker
include/talven/         voice_helper.h (the C++ interface), talven_c.h (the C interface)
licenses/               licences of the libraries linked into talven.dll

Which interface
---------------
- Visual C++ (or clang-cl): include <talven/voice_helper.h> and call through IVoiceHelper.
  The object CreateVoiceHelper returns has the virtual-table layout of Microsoft's x64 C++ ABI.
- MinGW (GCC, or clang in GNU mode), C, and other languages: include <talven/talven_c.h> and
  call the talven_* functions. MinGW's C++ lays out virtual tables differently; do not call
  through IVoiceHelper from such a host.

A minimal host for Visual Studio
--------------------------------
Add include\ to the include directories, lib\talven.lib to the linker inputs, and copy bin\*.dll
beside the program.

    #include <windows.h>
    #include <stdio.h>
    #include <talven/voice_helper.h>

    static void OnLog(int level, const char* message, void*) { printf("%d %s\n", level, message); }
    static void OnState(int state, int reason, void*) { printf("state %d (%d)\n", state, reason); }
    static void OnAnswer(const char* json, void*) { printf("answer %s\n", json); }
    static void OnVoiceError(const char* json, void*) { printf("error %s\n", json); }

    int main() {
        IVoiceHelper* helper = CreateVoiceHelper();
        if (!helper) return 1;
        helper->SetLogCallback(OnLog, nullptr);
        helper->SetStateChangedCallback(OnState, nullptr);
        helper->SetLLMCallback(OnAnswer, nullptr);
        helper->SetVoiceErrorCallback(OnVoiceError, nullptr);
        helper->InitializeLLM("model.example", 443, "/ws", "session-token", true);
        helper->OnWakeEvent(true);
        helper->SendQueryToLLM("{\"type\":\"text\",\"query\":\"Hello\"}");
        MSG message;  // voice errors arrive through this thread's message loop
        for (ULONGLONG start = GetTickCount64(); GetTickCount64() - start < 10000;) {
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
            Sleep(10);
        }
        DestroyVoiceHelper(helper);
        return 0;
    }

Threads
-------
- Operations may be called from any thread.
- The thread that calls CreateVoiceHelper owns the assistant's message window: voice errors are
  delivered on it, from its own message loop (GetMessage/PeekMessage and DispatchMessage), so it
  must pump messages, and it is the thread that calls DestroyVoiceHelper.
- Callbacks run synchronously on the library's threads and should return promptly. From a
  callback other than the log callback a host may call any operation except
  DestroyVoiceHelper; the log callback must not call into the library at all.
- No exception crosses the interface: a failing operation returns its failure value and logs an
  ERROR line. The json/message arguments of callbacks are valid only during the call.
- include/talven/voice_helper.h has the full contract.

Settings (environment variables the library reads)
--------------------------------------------------
TALVEN_TTS_HOST               speech service, host or host:port (always TLS)
TALVEN_CA_FILE                a PEM file of extra trusted certificates (verification stays on)
SSL_CERT_FILE                 honoured the same way as TALVEN_CA_FILE
TALVEN_LLM_MAX_MESSAGE_BYTES  largest message accepted from the model service (default 8 MiB)
TALVEN_DEBUG_OUTPUT           when set, log lines also go to stderr as "[TALVEN] message"
README

(cd "$root/out/windows/package" && cmake -E tar cf "$zip" --format=zip "$name")
echo "package: $zip ($(du -k "$zip" | cut -f1) KiB)"
