# Install rules, the exported CMake package and the pkg-config file, so that a
# host finds the library with find_package or pkg-config once it is installed.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# On by default also under add_subdirectory: the host's own install then
# carries the shared libraries its programs need at run time.
option(TAMSU_NETLOG_INSTALL "Generate the install rules" ON)

set(TAMSU_NETLOG_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/TamsuNetLog)
set(TAMSU_NETLOG_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/TamsuNetLog)

# The installed headers get a folder of their own, which keeps generic
# names such as Tamsu_Util.h out of the shared include folder.
target_include_directories(TamsuNetLog PUBLIC $<INSTALL_INTERFACE:${TAMSU_NETLOG_INCLUDE_DIR}>)
target_include_directories(TamsuUtil PUBLIC $<INSTALL_INTERFACE:${TAMSU_NETLOG_INCLUDE_DIR}>)

# The logger finds the two platform layers next to itself, wherever the
# prefix is.
set_target_properties(TamsuNetLog PROPERTIES INSTALL_RPATH "$ORIGIN")

if(NOT TAMSU_NETLOG_INSTALL)
  return()
endif()

install(TARGETS TamsuNetLog TamsuUtil
  EXPORT TamsuNetLogTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development)
# Nothing outside the logger links the HTTP layer, so it gets no link-time
# name and no header. It is exported all the same: CMake records it as the
# logger's run-time dependency.
install(TARGETS TamsuHttp
  EXPORT TamsuNetLogTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_SKIP)
# The public header and the two it includes; the rest is internal.
install(FILES
  ${PROJECT_SOURCE_DIR}/NetLog/Tamsu_NetLog.h
  ${PROJECT_SOURCE_DIR}/include/Tamsu_Util.h
  ${TAMSU_NETLOG_EXPORT_HEADER}
  DESTINATION ${TAMSU_NETLOG_INCLUDE_DIR} COMPONENT Development)
if(TAMSU_NETLOG_BUILD_TOOLS)
  install(TARGETS netlog-collector RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
  install(TARGETS netlog-probe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
endif()

install(EXPORT TamsuNetLogTargets
  NAMESPACE TamsuNetLog::
  DESTINATION ${TAMSU_NETLOG_CMAKE_DIR}
  COMPONENT Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TamsuNetLogConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TamsuNetLogConfig.cmake
  INSTALL_DESTINATION ${TAMSU_NETLOG_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TamsuNetLogConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/TamsuNetLogConfig.cmake
  ${PROJECT_BINARY_DIR}/TamsuNetLogConfigVersion.cmake
  DESTINATION ${TAMSU_NETLOG_CMAKE_DIR} COMPONENT Development)

# The prefix is taken from where the .pc file lies, so the tree may be moved
# or installed with --prefix or DESTDIR after configuring.
set(TAMSU_NETLOG_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(TAMSU_NETLOG_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(TAMSU_NETLOG_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(TAMSU_NETLOG_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}/TamsuNetLog")
else()
  file(RELATIVE_PATH up "/prefix/${TAMSU_NETLOG_PC_DIR}" "/prefix")
  string(REGEX REPLACE "/$" "" up "${up}")
  set(TAMSU_NETLOG_PC_PREFIX "\${pcfiledir}/${up}")
  set(TAMSU_NETLOG_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(TAMSU_NETLOG_PC_INCLUDEDIR "\${prefix}/${TAMSU_NETLOG_INCLUDE_DIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/TamsuNetLog.pc.in ${PROJECT_BINARY_DIR}/TamsuNetLog.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/TamsuNetLog.pc DESTINATION ${TAMSU_NETLOG_PC_DIR}
  COMPONENT Development)

# `cpack -G DEB` in the build folder packs what `cmake --install` installs,
# under /usr. Only the top-level project may set up CPack: a host that adds
# this project as a subdirectory packs with its own settings.
if(NOT TAMSU_NETLOG_TOP_LEVEL)
  return()
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tamsunetlog)
set(CPACK_PACKAGE_VENDOR "TamsuNetLog developers")
set(CPACK_PACKAGE_CONTACT "TamsuNetLog developers <tamsunetlog@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION
  "The logger's shared library with its local-log and HTTP layers, the headers, "
  "the CMake package and pkg-config file to build against it, netlog-collector, "
  "a loopback log server for the desk, and netlog-probe, which says why records "
  "do not arrive.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# The shlibs file and the ldconfig trigger that a package of shared
# libraries needs.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# Depends from what the binaries link, when the tools for that are there
# (CPack reads the binaries' type with `file`); otherwise the packages of
# Debian 12.
find_program(TAMSU_NETLOG_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(TAMSU_NETLOG_FILE file)
if(TAMSU_NETLOG_DPKG_SHLIBDEPS AND TAMSU_NETLOG_FILE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, libcurl4, libjsoncpp25")
  if(TAMSU_NETLOG_BUILD_TOOLS)
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libcpp-httplib0.11")
  endif()
endif()
include(CPack)
