# SPDX-License-Identifier: MIT
# Debian packages from the install rules, one per component, split as Debian
# splits a library (`cpack -G DEB` in the build folder; they install under
# /usr):
#   libtamsunetlog<SOVERSION>  Runtime      the three shared libraries
#   libtamsunetlog-dev         Development  headers, CMake package, .pc file,
#                                           the link-time .so names
#   tamsunetlog-tools          Tools        netlog-collector and the other tools
# Each declares what its binaries need, as dpkg-shlibdeps computes it.
# Only the top-level project sets up CPack: a host that adds this project as
# a subdirectory packs with its own settings.

# A package names a person or team who answers for it; there is no default
# to fall back on, only Debian's usual DEBFULLNAME and DEBEMAIL.
set(maintainer "")
if(DEFINED ENV{DEBFULLNAME} AND DEFINED ENV{DEBEMAIL})
  set(maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
endif()
set(TAMSU_NETLOG_MAINTAINER "${maintainer}" CACHE STRING
  "Maintainer of the Debian packages, as 'Name <address>' (default: DEBFULLNAME <DEBEMAIL>)")

get_target_property(soversion TamsuNetLog SOVERSION)
set(TAMSU_NETLOG_DEB_SOURCE tamsunetlog)
set(TAMSU_NETLOG_DEB_VERSION ${PROJECT_VERSION})
set(TAMSU_NETLOG_DEB_RUNTIME libtamsunetlog${soversion})
set(TAMSU_NETLOG_DEB_DEVELOPMENT libtamsunetlog-dev)
set(TAMSU_NETLOG_DEB_TOOLS tamsunetlog-tools)
set(components Runtime Development)
if(TAMSU_NETLOG_INSTALLED_TOOLS)
  list(APPEND components Tools)
endif()

# What Debian asks of every package besides its files: the copyright, the
# changelog and the reasons for the checker's warnings that stay. They go
# into the packages only, not into `cmake --install`.
set(debian ${CMAKE_CURRENT_LIST_DIR}/debian)
set(staged ${PROJECT_BINARY_DIR}/debian)
if(NOT TAMSU_NETLOG_MAINTAINER STREQUAL "")
  string(TIMESTAMP TAMSU_NETLOG_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  configure_file(${debian}/changelog.in ${staged}/changelog @ONLY)
  find_program(TAMSU_NETLOG_GZIP gzip)
  execute_process(COMMAND ${TAMSU_NETLOG_GZIP} -9nc ${staged}/changelog
    OUTPUT_FILE ${staged}/changelog.gz RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip of the packages' changelog failed: ${status}")
  endif()
  foreach(component IN LISTS components)
    string(TOUPPER ${component} upper)
    set(package ${TAMSU_NETLOG_DEB_${upper}})
    install(FILES ${debian}/copyright ${staged}/changelog.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
      COMPONENT ${component} EXCLUDE_FROM_ALL)
    string(TOLOWER ${component} lower)
    if(EXISTS ${debian}/${lower}.lintian-overrides.in)
      configure_file(${debian}/${lower}.lintian-overrides.in ${staged}/overrides/${package} @ONLY)
      install(FILES ${staged}/overrides/${package}
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        COMPONENT ${component} EXCLUDE_FROM_ALL)
    endif()
  endforeach()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${TAMSU_NETLOG_DEB_SOURCE})
set(CPACK_PACKAGE_VENDOR "TamsuNetLog developers")
set(CPACK_PACKAGE_VERSION ${TAMSU_NETLOG_DEB_VERSION})
# Each package's own summary line comes first; CPack would put the
# project's in front of every one of them.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TAMSU_NETLOG_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE ${TAMSU_NETLOG_DEB_SOURCE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${components})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps has to find our own libraries for a tool that links them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS)
foreach(library IN ITEMS TamsuNetLog TamsuUtil TamsuHttp)
  get_target_property(folder ${library} BINARY_DIR)
  list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${folder})
endforeach()
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${TAMSU_NETLOG_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "ships a host's log records to HTTP log servers
The shared library of a host's logger: every record goes to the host's local
log and, formatted once, to each HTTP log server registered for its level. A
writer thread per server posts what is queued as one JSON array; the host's
threads never wait for the network, and a slow server costs records, not
memory.
.
This package holds the logger (libTamsuNetLog) with its local-log layer
(libTamsuUtil) and its HTTP client over libcurl (libTamsuHttp).")
# The shlibs file tells packages built against these libraries what to
# depend on; ldconfig runs through the trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${debian}/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${TAMSU_NETLOG_DEB_DEVELOPMENT})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS Runtime)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "ships a host's log records to HTTP log servers - development files
What a host program builds against to send its log records to HTTP log
servers besides its local log: the public header Tamsu_NetLog.h with the
headers it includes, the link-time names of the libraries, the CMake package
(find_package(TamsuNetLog), target TamsuNetLog::TamsuNetLog) and the
pkg-config file (TamsuNetLog).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${TAMSU_NETLOG_DEB_TOOLS})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
# Every tool in a line of its own, with the summary of its manual page.
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "desk tools for the TamsuNetLog logger's log servers
The programs that come with the TamsuNetLog logger, for a developer's desk:")
foreach(tool IN LISTS TAMSU_NETLOG_INSTALLED_TOOLS)
  get_target_property(summary ${tool} TAMSU_NETLOG_SUMMARY)
  string(APPEND CPACK_DEBIAN_TOOLS_DESCRIPTION "\n  ${tool} - ${summary}")
  # dpkg-shlibdeps knows no package of our own libraries: a tool that links
  # one names the runtime package through the component dependency.
  tamsu_netlog_tool_links_ours(${tool} links_ours)
  if(links_ours)
    set(CPACK_COMPONENT_TOOLS_DEPENDS Runtime)
  endif()
endforeach()
string(APPEND CPACK_DEBIAN_TOOLS_DESCRIPTION "
.
netlog-collector is a small log server: it takes the batches that the
logger posts, prints one line per record and can append every record as a
JSON line to a file.")
# cpack reads this before it packs: it refuses what would make a package
# without a maintainer or without its computed dependencies.
set(CPACK_PROJECT_CONFIG_FILE ${staged}/CPackChecks.cmake)
configure_file(${debian}/CPackChecks.cmake.in ${CPACK_PROJECT_CONFIG_FILE} @ONLY)

include(CPack)
