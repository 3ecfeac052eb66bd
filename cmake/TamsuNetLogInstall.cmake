# SPDX-License-Identifier: MIT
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
# The public header and the three it includes; the rest is internal.
install(FILES
  ${PROJECT_SOURCE_DIR}/NetLog/Tamsu_NetLog.h
  ${PROJECT_SOURCE_DIR}/include/Tamsu_Util.h
  ${TAMSU_NETLOG_EXPORT_HEADER}
  ${TAMSU_NETLOG_VERSION_HEADER}
  DESTINATION ${TAMSU_NETLOG_INCLUDE_DIR} COMPONENT Development)
# The tools have a component of their own, so that the libraries can be
# had without the tools' dependencies. Every tool whose target exists is
# taken; TAMSU_NETLOG_INSTALLED_TOOLS lists them for the package and its
# tests.
set(TAMSU_NETLOG_INSTALLED_TOOLS)
if(TAMSU_NETLOG_BUILD_TOOLS)
  include(${CMAKE_CURRENT_LIST_DIR}/TamsuNetLogTools.cmake)
  foreach(tool IN ITEMS netlog-collector netlog-probe)
    if(TARGET ${tool})
      tamsu_netlog_install_tool(${tool})
      list(APPEND TAMSU_NETLOG_INSTALLED_TOOLS ${tool})
    endif()
  endforeach()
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

# The .pc file names the prefix it is installed to, so pkg-config prints
# plain paths (-I/usr/include/TamsuNetLog). It is written when installing,
# because `cmake --install --prefix`, and CPack with /usr, choose the prefix
# only then; DESTDIR stays out of it. A tree moved after installing is read
# with `pkg-config --define-prefix`, which takes the prefix from where the
# file lies.
set(TAMSU_NETLOG_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
foreach(kind IN ITEMS LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(TAMSU_NETLOG_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(TAMSU_NETLOG_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
string(APPEND TAMSU_NETLOG_PC_INCLUDEDIR "/TamsuNetLog")
# Everything but the prefix now; installing fills that in.
set(TAMSU_NETLOG_PC_PREFIX "@TAMSU_NETLOG_PC_PREFIX@")
set(TAMSU_NETLOG_PC_TEMPLATE ${PROJECT_BINARY_DIR}/pkgconfig/TamsuNetLog.pc.in)
set(TAMSU_NETLOG_PC_FILE ${PROJECT_BINARY_DIR}/pkgconfig/TamsuNetLog.pc)
configure_file(${CMAKE_CURRENT_LIST_DIR}/TamsuNetLog.pc.in ${TAMSU_NETLOG_PC_TEMPLATE} @ONLY)
install(CODE "
  set(TAMSU_NETLOG_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${TAMSU_NETLOG_PC_TEMPLATE}\" \"${TAMSU_NETLOG_PC_FILE}\" @ONLY)
" COMPONENT Development)
install(FILES ${TAMSU_NETLOG_PC_FILE} DESTINATION ${TAMSU_NETLOG_PC_DIR} COMPONENT Development)

if(TAMSU_NETLOG_TOP_LEVEL)
  include(${CMAKE_CURRENT_LIST_DIR}/TamsuNetLogPackage.cmake)
endif()
