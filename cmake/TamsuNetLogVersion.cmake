# SPDX-License-Identifier: MIT
# The version header, made from the project's version and put beside the
# generated export header, which the public header's users already have on
# their include path. The tools get it through tamsu_netlog_version. The
# HTTP layer does not include the library's headers: it takes the same
# version as TAMSU_NETLOG_VERSION on its command line, and no source file
# sees both.
get_filename_component(TAMSU_NETLOG_GENERATED_DIR ${TAMSU_NETLOG_EXPORT_HEADER} DIRECTORY)
set(TAMSU_NETLOG_VERSION_HEADER ${TAMSU_NETLOG_GENERATED_DIR}/tamsu_netlog_version.h)
configure_file(${CMAKE_CURRENT_LIST_DIR}/tamsu_netlog_version.h.in ${TAMSU_NETLOG_VERSION_HEADER}
               @ONLY)

add_library(tamsu_netlog_version INTERFACE)
target_include_directories(tamsu_netlog_version INTERFACE
  $<BUILD_INTERFACE:${TAMSU_NETLOG_GENERATED_DIR}>)
