#!/bin/sh
# The installed package as a host sees it.
#   package_test.sh install <build dir> <prefix>
#   package_test.sh build <find_package|pkg-config> <prefix> <source dir> <work dir> <generator>
#                   <make program> <c++ compiler> <sanitize flags, may be empty>
# `install` installs the build into a fresh prefix; `build` configures and builds the example host
# against that prefix the named way, then runs it.
set -eu
mode=$1
shift
case "$mode" in
  install)
    build=$1 prefix=$2
    rm -rf "$prefix"
    cmake --install "$build" --prefix "$prefix"
    ;;
  build)
    how=$1 prefix=$2 source=$3 work=$4 generator=$5 make=$6 cxx=$7 sanitize=${8:-}
    dir="$work/$how"
    rm -rf "$dir"
    flags=""
    [ -z "$sanitize" ] || flags="-fsanitize=$sanitize -fno-omit-frame-pointer"
    if [ "$how" = pkg-config ]; then
      libdir=$(dirname "$(find "$prefix" -name talven.pc | head -n 1)")
      export PKG_CONFIG_PATH="$libdir"
      set -- -DUSE_PKG_CONFIG=ON
    else
      set -- -DCMAKE_PREFIX_PATH="$prefix"
    fi
    cmake -S "$source/examples/host" -B "$dir" -G "$generator" -DCMAKE_MAKE_PROGRAM="$make" \
      -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" \
      -DCMAKE_EXE_LINKER_FLAGS="$flags" "$@"
    cmake --build "$dir"
    # The host finds libtalven.so through its build RPATH and librtcsim.so through libtalven's.
    unset LD_LIBRARY_PATH
    TALVEN_AUDIO_BACKEND=none "$dir/talven_example_host"
    ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
