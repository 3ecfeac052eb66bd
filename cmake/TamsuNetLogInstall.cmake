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
