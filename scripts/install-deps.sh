#!/usr/bin/env bash
# Installs the Debian packages a task needs; only what is missing, with apt's own progress.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: scripts/install-deps.sh [--list] [SET...]

Installs the Debian packages of the named sets that are missing (with sudo unless run as root).

  demo     building the library and talven-chat, and running the demo (scripts/demo.sh)
  test     everything the whole suite needs (scripts/test.sh); the default. As root it also
           makes the RealtimeKit test's user and its polkit rule
  fuzz     the libFuzzer build (scripts/fuzz.sh)
  bench    the benchmarks (scripts/bench.sh)
  soak     the soak run (scripts/soak.sh)
  windows  the Windows build's own test tools (scripts/build-windows.sh installs the rest)

  --list   print the packages of the sets, one a line, and install nothing
USAGE
}

# Package groups; a set is a union of groups.
# libreadline-dev: talven-chat's line editor.
build=(cmake ninja-build g++ pkg-config libwebsockets-dev libssl-dev libjsoncpp-dev libmpg123-dev
       libpulse-dev libasound2-dev uuid-dev libreadline-dev)
# What the demo runs beside talven-chat: the loopback services (Python with websockets, a TLS CA
# made with openssl, espeak-ng and sox for speech), lame for the MP3 cue, pactl to find a server.
run=(python3 python3-websockets openssl espeak-ng sox lame pulseaudio-utils)
# python3-pyte: the terminal emulator that reads talven-chat's screen in its terminal test.
suite=(libgtest-dev libgmock-dev pulseaudio pipewire-pulse wireplumber binutils mpg123
       rtkit dbus-daemon polkitd python3-pyte)
fuzz=(clang libclang-rt-14-dev)
bench=(libbenchmark-dev python3-matplotlib)
# The Microsoft-ABI test host (clang++, lld-link), talven.lib (llvm-dlltool), the tests' audio.
windows=(clang lld llvm sox lame)

list=0
sets=()
for arg in "$@"; do
  case "$arg" in
    -h | --help) usage; exit 0 ;;
    --list) list=1 ;;
    demo | test | fuzz | bench | soak | windows) sets+=("$arg") ;;
    *) echo "unknown argument: $arg" >&2; usage >&2; exit 2 ;;
  esac
done
[ ${#sets[@]} -gt 0 ] || sets=(test)

packages=()
rtkit_user_wanted=0
for set in "${sets[@]}"; do
  case "$set" in
    demo) packages+=("${build[@]}" "${run[@]}") ;;
    test)
      packages+=("${build[@]}" "${run[@]}" "${suite[@]}" "${fuzz[@]}" "${bench[@]}" "${windows[@]}")
      rtkit_user_wanted=1
      ;;
    fuzz) packages+=("${build[@]}" "${fuzz[@]}") ;;
    bench) packages+=("${build[@]}" "${run[@]}" "${suite[@]}" "${bench[@]}") ;;
    soak) packages+=("${build[@]}" "${run[@]}" "${suite[@]}") ;;
    windows) packages+=("${windows[@]}") ;;
  esac
done
mapfile -t packages < <(printf '%s\n' "${packages[@]}" | awk '!seen[$0]++')

if [ "$list" -eq 1 ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "=== installing ${#missing[@]} packages (${sets[*]}): ${missing[*]} ==="
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

[ "$rtkit_user_wanted" -eq 1 ] || exit 0
# The RealtimeKit test runs its audio thread as this user, the only one a polkit rule lets
# acquire real-time and raised priority; no one logs in as it. Root only: the test itself needs
# root to start the services, and skips without it. The rule is written to a temporary file and
# moved into place, so that an interrupted run leaves no half-written rule behind.
rtkit_user=talven-rtkit-test
rtkit_rule=/etc/polkit-1/rules.d/60-talven-rtkit-test.rules
if [ "$(id -u)" -eq 0 ]; then
  id "$rtkit_user" >/dev/null 2>&1 ||
    useradd --system --no-create-home --shell /usr/sbin/nologin "$rtkit_user"
  if [ ! -f "$rtkit_rule" ]; then
    mkdir -p "$(dirname "$rtkit_rule")"
    cat >"$rtkit_rule.tmp" <<RULE
polkit.addRule(function(action, subject) {
    if ((action.id == "org.freedesktop.RealtimeKit1.acquire-real-time" ||
         action.id == "org.freedesktop.RealtimeKit1.acquire-high-priority") &&
        subject.user == "$rtkit_user") {
        return polkit.Result.YES;
    }
});
RULE
    mv "$rtkit_rule.tmp" "$rtkit_rule"
  fi
fi
