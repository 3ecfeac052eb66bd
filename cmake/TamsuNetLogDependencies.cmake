# SPDX-License-Identifier: MIT
# The build's dependencies. Each one that is missing stops the configure with
# the Debian package that provides it, so that a user who builds by hand
# knows what to install (README.md lists them all).

# tamsu_netlog_require(NAME DEBIAN_PACKAGE [find_package arguments...])
macro(tamsu_netlog_require name debian)
  find_package(${name} ${ARGN} QUIET)
  if(NOT ${name}_FOUND)
    message(FATAL_ERROR "${name} was not found. On Debian or Ubuntu it comes with:\n"
                        "  apt-get install ${debian}")
  endif()
endmacro()

# tamsu_netlog_require_module(PREFIX MODULE DEBIAN_PACKAGE): the pkg-config
# module MODULE as the imported target PkgConfig::PREFIX.
macro(tamsu_netlog_require_module prefix module debian)
  tamsu_netlog_require(PkgConfig pkg-config)
  pkg_check_modules(${prefix} QUIET IMPORTED_TARGET ${module})
  if(NOT ${prefix}_FOUND)
    message(FATAL_ERROR "pkg-config finds no ${module}. On Debian or Ubuntu it comes with:\n"
                        "  apt-get install ${debian}")
  endif()
endmacro()
