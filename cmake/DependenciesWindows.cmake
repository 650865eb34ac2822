# The static libraries that scripts/build-windows.sh cross-builds (jsoncpp, OpenSSL,
# libwebsockets), found under TALVEN_WINDOWS_DEPS_PREFIX through the toolchain's find root. They
# get the target names of the pkg-config build, so the subsystem lists read the same on both
# platforms.
if(NOT TALVEN_WINDOWS_DEPS_PREFIX)
  message(FATAL_ERROR "TALVEN_WINDOWS_DEPS_PREFIX is not set: build with scripts/build-windows.sh")
endif()

# find_path and find_library keep what they found in the cache, and a new prefix (the dependencies
# rebuilt with other options) would go on linking the old one's archives: what was found under
# another prefix is looked up again.
if(NOT "${TALVEN_WINDOWS_DEPS_FOUND_IN}" STREQUAL "${TALVEN_WINDOWS_DEPS_PREFIX}")
  set(talven_forget_found_dependencies ON)
endif()

function(talven_import_static target)
  cmake_parse_arguments(ARG "" "HEADER" "NAMES;SYSTEM_LIBS" ${ARGN})
  if(talven_forget_found_dependencies)
    unset(${target}_INCLUDE_DIR CACHE)
    foreach(name ${ARG_NAMES})
      unset(${target}_${name}_LIBRARY CACHE)
    endforeach()
  endif()
  find_path(${target}_INCLUDE_DIR ${ARG_HEADER} REQUIRED)
  set(libraries)
  foreach(name ${ARG_NAMES})
    find_library(${target}_${name}_LIBRARY NAMES ${name} REQUIRED)
    list(APPEND libraries ${${target}_${name}_LIBRARY})
  endforeach()
  add_library(PkgConfig::${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(PkgConfig::${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${${target}_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "${libraries};${ARG_SYSTEM_LIBS}")
endfunction()

talven_import_static(JSONCPP HEADER json/json.h NAMES jsoncpp)
talven_import_static(OPENSSL HEADER openssl/ssl.h NAMES ssl crypto
  SYSTEM_LIBS ws2_32 crypt32 bcrypt advapi32 user32)
# libwebsockets names its static archive websockets_static on Windows.
talven_import_static(LWS HEADER libwebsockets.h NAMES websockets_static
  SYSTEM_LIBS PkgConfig::OPENSSL ws2_32 userenv psapi iphlpapi crypt32)
set(TALVEN_WINDOWS_DEPS_FOUND_IN "${TALVEN_WINDOWS_DEPS_PREFIX}" CACHE INTERNAL
  "the prefix under which the dependencies in the cache were found")
