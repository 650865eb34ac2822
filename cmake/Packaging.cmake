# What `cmake --install` puts into a prefix for hosts: the public headers, libtalven.so with its
# soname, the RTC stand-in it needs at run time, a CMake package (Talven::talven, whose include
# path comes from INCLUDES DESTINATION) and talven.pc.
# librtcsim.so is installed as a runtime library only: no development link and none of its
# headers, because hosts never include or link it themselves.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TALVEN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Talven)

# libtalven.so finds librtcsim.so beside itself wherever the prefix is moved.
set_target_properties(talven PROPERTIES INSTALL_RPATH "$ORIGIN" EXPORT_NAME talven)

install(TARGETS talven EXPORT TalvenTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET rtcsim)
  install(TARGETS rtcsim LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/talven
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

install(EXPORT TalvenTargets NAMESPACE Talven:: DESTINATION ${TALVEN_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TalvenConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TalvenConfig.cmake
  INSTALL_DESTINATION ${TALVEN_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TalvenConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TalvenConfig.cmake ${PROJECT_BINARY_DIR}/TalvenConfigVersion.cmake
  DESTINATION ${TALVEN_CMAKE_DIR})

# talven.pc names its prefix relative to its own folder, so a moved prefix keeps working.
file(RELATIVE_PATH TALVEN_PC_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" TALVEN_PC_PREFIX "${TALVEN_PC_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/talven.pc.in ${PROJECT_BINARY_DIR}/talven.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/talven.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
