# SPDX-License-Identifier: MIT
# Debian packages from the install rules of their own layout, one per
# component, split as Debian splits a library (`cpack -G DEB` in the build
# folder; they install under /usr, the libraries in the multiarch folder
# whatever prefix the configure had):
#   libtamsunetlog<SOVERSION>  DebRuntime      the four shared libraries
#   libtamsunetlog-dev         DebDevelopment  headers, CMake package, .pc
#                                              file, the link-time .so names,
#                                              the README, docs/ and the
#                                              examples
#   tamsunetlog-tools          DebTools        netlog-collector and the other
#                                              tools, with their manual pages
# Those components are left out of a plain `cmake --install`, which takes
# Runtime, Development and Tools. Each package declares what its binaries
# need, as dpkg-shlibdeps computes it. Only the top-level project sets up
# CPack: a host that adds this project as a subdirectory packs with its own
# settings.

# Debian's multiarch library folder of the packages' architecture, as dpkg
# names it; else the one GNUInstallDirs takes for /usr.
find_program(TAMSU_NETLOG_DPKG_ARCHITECTURE dpkg-architecture)
set(multiarch "")
if(TAMSU_NETLOG_DPKG_ARCHITECTURE)
  execute_process(COMMAND ${TAMSU_NETLOG_DPKG_ARCHITECTURE} -qDEB_HOST_MULTIARCH
    OUTPUT_VARIABLE multiarch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(multiarch STREQUAL "")
  set(multiarch "${CMAKE_LIBRARY_ARCHITECTURE}")
endif()
if(multiarch STREQUAL "")
  set(TAMSU_NETLOG_DEB_LIBDIR lib)
else()
  set(TAMSU_NETLOG_DEB_LIBDIR lib/${multiarch})
endif()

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
set(components DebRuntime DebDevelopment)
if(TAMSU_NETLOG_INSTALLED_TOOLS)
  list(APPEND components DebTools)
endif()

tamsu_netlog_install_layout(debian
  LIBDIR ${TAMSU_NETLOG_DEB_LIBDIR} INCLUDEDIR include BINDIR bin MANDIR share/man
  DOCDIR share/doc/${TAMSU_NETLOG_DEB_DEVELOPMENT}
  RUNTIME DebRuntime DEVELOPMENT DebDevelopment TOOLS DebTools EXCLUDE_FROM_ALL)

# What Debian asks of every package besides its files: the copyright, the
# changelog (from CHANGELOG.md) and the reasons for the checker's warnings
# that stay. They go
# into the packages only, not into `cmake --install`.
set(debian ${CMAKE_CURRENT_LIST_DIR}/debian)
set(staged ${PROJECT_BINARY_DIR}/debian)
if(NOT TAMSU_NETLOG_MAINTAINER STREQUAL "")
  include(${CMAKE_CURRENT_LIST_DIR}/TamsuNetLogChangelog.cmake)
  tamsu_netlog_debian_changelog(${PROJECT_SOURCE_DIR}/CHANGELOG.md ${debian}/changelog.in
                                ${staged}/changelog)
  find_program(TAMSU_NETLOG_GZIP gzip)
  execute_process(COMMAND ${TAMSU_NETLOG_GZIP} -9nc ${staged}/changelog
    OUTPUT_FILE ${staged}/changelog.gz RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip of the packages' changelog failed: ${status}")
  endif()
  foreach(component IN LISTS components)
    string(REGEX REPLACE "^Deb" "" kind ${component})
    string(TOUPPER ${kind} upper)
    set(package ${TAMSU_NETLOG_DEB_${upper}})
    install(FILES ${debian}/copyright ${staged}/changelog.gz
      DESTINATION share/doc/${package}
      COMPONENT ${component} EXCLUDE_FROM_ALL)
    string(TOLOWER ${kind} lower)
    if(EXISTS ${debian}/${lower}.lintian-overrides.in)
      configure_file(${debian}/${lower}.lintian-overrides.in ${staged}/overrides/${package} @ONLY)
      install(FILES ${staged}/overrides/${package}
        DESTINATION share/lintian/overrides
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
foreach(library IN ITEMS TamsuNetLog TamsuUtil TamsuHttp TamsuHostProcess)
  get_target_property(folder ${library} BINARY_DIR)
  list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${folder})
endforeach()
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_DEBRUNTIME_PACKAGE_NAME ${TAMSU_NETLOG_DEB_RUNTIME})
set(CPACK_DEBIAN_DEBRUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEBRUNTIME_DESCRIPTION
  "ships a host's log records to HTTP log servers
The shared library of a host's logger: every record goes to the host's local
log and, formatted once, to each HTTP log server registered for its level. A
writer thread per server posts what is queued as one JSON array; the host's
threads never wait for the network, and a slow server costs records, not
memory.
.
This package holds the logger (libTamsuNetLog) with its local-log layer
(libTamsuUtil), its HTTP client over libcurl (libTamsuHttp) and what the
three share about life in the host's process (libTamsuHostProcess).")
# The shlibs file tells packages built against these libraries what to
# depend on; ldconfig runs through the trigger, and the maintainer scripts
# that CPack adds for it are taken out again once it has packed (see the
# script), so that dpkg -r leaves nothing behind.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_DEBRUNTIME_PACKAGE_CONTROL_EXTRA ${debian}/triggers)
set(CPACK_DEBIAN_DEBRUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
configure_file(${debian}/NoLdconfigScripts.cmake.in ${staged}/NoLdconfigScripts.cmake @ONLY)
set(CPACK_POST_BUILD_SCRIPTS ${staged}/NoLdconfigScripts.cmake)

set(CPACK_DEBIAN_DEBDEVELOPMENT_PACKAGE_NAME ${TAMSU_NETLOG_DEB_DEVELOPMENT})
set(CPACK_DEBIAN_DEBDEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEBDEVELOPMENT_DEPENDS DebRuntime)
set(CPACK_DEBIAN_DEBDEVELOPMENT_DESCRIPTION
  "ships a host's log records to HTTP log servers - development files
What a host program builds against to send its log records to HTTP log
servers besides its local log: the public header Tamsu_NetLog.h with the
headers it includes, the link-time names of the libraries, the CMake package
(find_package(TamsuNetLog), target TamsuNetLog::TamsuNetLog) and the
pkg-config file (TamsuNetLog).
.
Its documents: the README, the format of what a log server receives (for
whoever writes one), the delivery rules and counts, what the logger adds to
the host's process, its performance figures and how it is developed; an
example host program and an nginx configuration to put in front of a log
server.")

set(CPACK_DEBIAN_DEBTOOLS_PACKAGE_NAME ${TAMSU_NETLOG_DEB_TOOLS})
set(CPACK_DEBIAN_DEBTOOLS_PACKAGE_SECTION utils)
# Every tool in a line of its own, with the summary of its manual page.
set(CPACK_DEBIAN_DEBTOOLS_DESCRIPTION "desk tools for the TamsuNetLog logger's log servers
The programs that come with the TamsuNetLog logger, for a developer's desk:")
foreach(tool IN LISTS TAMSU_NETLOG_INSTALLED_TOOLS)
  get_target_property(summary ${tool} TAMSU_NETLOG_SUMMARY)
  string(APPEND CPACK_DEBIAN_DEBTOOLS_DESCRIPTION "\n  ${tool} - ${summary}")
  # dpkg-shlibdeps knows no package of our own libraries: a tool that links
  # one names the runtime package through the component dependency.
  tamsu_netlog_tool_links_ours(${tool} links_ours)
  if(links_ours)
    set(CPACK_COMPONENT_DEBTOOLS_DEPENDS DebRuntime)
  endif()
endforeach()
string(APPEND CPACK_DEBIAN_DEBTOOLS_DESCRIPTION "
.
netlog-collector is a small log server: it takes the batches that the
logger posts, prints one line per record and can append every record as a
JSON line to a file.")
# cpack reads this before it packs: it refuses what would make a package
# without a maintainer or without its computed dependencies.
set(CPACK_PROJECT_CONFIG_FILE ${staged}/CPackChecks.cmake)
configure_file(${debian}/CPackChecks.cmake.in ${CPACK_PROJECT_CONFIG_FILE} @ONLY)

include(CPack)
