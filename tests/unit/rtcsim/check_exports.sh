#!/bin/sh
# librtcsim exports the SDK surface (bytertc) and the control API (rtcsim), and nothing else.
set -eu
symbols=$(nm -DC --defined-only "$1" | cut -d' ' -f3-)
stray=$(printf '%s\n' "$symbols" | grep -Ev '^(bytertc|rtcsim)::|^(typeinfo|typeinfo name|vtable) for (bytertc|rtcsim)::' || true)
if [ -n "$stray" ]; then
  echo "unexpected exports in $1:"
  printf '%s\n' "$stray"
  exit 1
fi
for needed in 'bytertc::createRTCEngine(' 'bytertc::destroyRTCEngine()' \
              'bytertc::buildAudioFrame(' 'rtcsim::Reset()' 'rtcsim::Flush('; do
  if ! printf '%s\n' "$symbols" | grep -qF "$needed"; then
    echo "missing export: $needed"
    exit 1
  fi
done
