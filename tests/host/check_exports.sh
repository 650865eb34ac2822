#!/bin/sh
# The library's dynamic symbol table holds exactly the four entry points.
set -eu
expected="CreateVoiceHelper
DestroyVoiceHelper
TalvenDispatchMessages
TalvenMessageFd"
actual=$(nm -D --defined-only "$1" | awk '{print $3}' | sort)
if [ "$actual" != "$expected" ]; then
  echo "unexpected exports in $1:"
  echo "$actual"
  exit 1
fi
