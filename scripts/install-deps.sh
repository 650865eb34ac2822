#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need; only what is missing.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config libwebsockets-dev libssl-dev
  libjsoncpp-dev libmpg123-dev libpulse-dev libasound2-dev uuid-dev
  # tests and tools
  libgtest-dev libgmock-dev python3 python3-websockets openssl pulseaudio pulseaudio-utils
  pipewire-pulse wireplumber
  lame espeak-ng sox binutils mpg123
  rtkit dbus-daemon polkitd
  # sanitizers, fuzzing, benchmarks
  clang libclang-rt-14-dev libbenchmark-dev python3-matplotlib
  # Windows: the Microsoft-ABI test host (lld-link) and talven.lib (llvm-dlltool)
  lld llvm
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The RealtimeKit test runs its audio thread as this user, the only one a polkit rule lets
# acquire real-time and raised priority; no one logs in as it. Root only: the test itself needs
# root to start the services, and skips without it.
rtkit_user=talven-rtkit-test
rtkit_rule=/etc/polkit-1/rules.d/60-talven-rtkit-test.rules
if [ "$(id -u)" -eq 0 ]; then
  id "$rtkit_user" >/dev/null 2>&1 ||
    useradd --system --no-create-home --shell /usr/sbin/nologin "$rtkit_user"
  if [ ! -f "$rtkit_rule" ]; then
    cat >"$rtkit_rule" <<RULE
polkit.addRule(function(action, subject) {
    if ((action.id == "org.freedesktop.RealtimeKit1.acquire-real-time" ||
         action.id == "org.freedesktop.RealtimeKit1.acquire-high-priority") &&
        subject.user == "$rtkit_user") {
        return polkit.Result.YES;
    }
});
RULE
  fi
fi
