#!/bin/sh
# The installed package as a host sees it.
#   package_test.sh install <build dir> <prefix>
#   package_test.sh build <find_package|pkg-config> <prefix> <source dir> <work dir> <generator>
#                   <make program> <c++ compiler> <sanitize flags, may be empty>
#   package_test.sh subdirectory <source dir> <work dir> <generator> <make program> <c++ compiler>
#   package_test.sh top-level <source dir> <work dir> <generator> <make program> <c++ compiler>
# `install` installs the build into a fresh prefix; `build` configures and builds the example host
# against that prefix the named way, then runs it. `subdirectory` builds the example host in a
# project that adds the source tree with add_subdirectory, on a machine view without GoogleTest,
# and runs it; `top-level` configures the source tree alone with -DTALVEN_BUILD_TESTS=OFF on that
# view. Both check that the library is built without its test points and nothing but the library
# (and the host) is built.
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
  subdirectory | top-level)
    source=$1 work=$2 generator=$3 make=$4 cxx=$5
    dir="$work/$mode"
    rm -rf "$dir"
    # As if GoogleTest were not installed: any find_package(GTest) fails the configure.
    set -- -G "$generator" -DCMAKE_MAKE_PROGRAM="$make" -DCMAKE_CXX_COMPILER="$cxx" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
    if [ "$mode" = subdirectory ]; then
      cmake -S "$source/tests/host/consumer" -B "$dir" -DTALVEN_SOURCE_DIR="$source" "$@"
    else
      cmake -S "$source" -B "$dir" -DTALVEN_BUILD_TESTS=OFF -DTALVEN_BUILD_TOOLS=OFF "$@"
    fi
    fail() {
      echo "$mode: $*" >&2
      exit 1
    }
    grep -q '^TALVEN_TEST_POINTS:BOOL=OFF$' "$dir/CMakeCache.txt" || fail "test points are on"
    ! grep -q -e '-DTALVEN_TEST_POINTS' "$dir/build.ninja" || fail "compiled with test points"
    extra=$("$make" -C "$dir" -t targets all |
      grep -E 'gtest|gmock|_tests?[:/]|_bench|talven-chat|fuzz_' || true)
    [ -z "$extra" ] || fail "builds more than the library: $extra"
    [ "$mode" = subdirectory ] || exit 0
    # Two jobs: the suite's other tests run beside this one.
    cmake --build "$dir" -j 2
    unset LD_LIBRARY_PATH
    TALVEN_AUDIO_BACKEND=none "$dir/talven_consumer_host"
    ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
