# SPDX-License-Identifier: MIT
# Install rules, the exported CMake package and the pkg-config file, so that a
# host finds the library with find_package or pkg-config once it is installed.
#
# The same files are laid out twice, by tamsu_netlog_install_layout: for
# `cmake --install`, under any prefix, in the folders that GNUInstallDirs
# gives for the configured prefix (components Runtime, Development, Tools);
# and, in the top-level project, for the Debian packages under /usr with the
# libraries in the multiarch folder, whatever the configured prefix
# (TamsuNetLogPackage.cmake; components that only cpack installs).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
set(TAMSU_NETLOG_TEMPLATES ${CMAKE_CURRENT_LIST_DIR})

# On by default also under add_subdirectory: the host's own install then
# carries the shared libraries its programs need at run time.
option(TAMSU_NETLOG_INSTALL "Generate the install rules" ON)

# The logger finds the two platform layers next to itself, and they find the
# host-process unit there, wherever the prefix is.
set_target_properties(TamsuNetLog TamsuUtil TamsuHttp PROPERTIES INSTALL_RPATH "$ORIGIN")

if(NOT TAMSU_NETLOG_INSTALL)
  return()
endif()

if(TAMSU_NETLOG_BUILD_TOOLS)
  include(${CMAKE_CURRENT_LIST_DIR}/TamsuNetLogTools.cmake)
endif()
# The tools whose targets exist, for the packages and their tests.
set(TAMSU_NETLOG_INSTALLED_TOOLS)
foreach(tool IN ITEMS netlog-collector netlog-probe)
  if(TAMSU_NETLOG_BUILD_TOOLS AND TARGET ${tool})
    list(APPEND TAMSU_NETLOG_INSTALLED_TOOLS ${tool})
  endif()
endforeach()

# The documents a developer needs beside the headers: the README, the pages
# of docs/ (the record format for whoever writes the server side, delivery,
# the host process, performance, development), and the examples to copy.
# docs/ keeps its folder, so that the relative links between the README, the
# pages and the examples work where they are installed as in the source tree.
set(TAMSU_NETLOG_DOCUMENTS ${PROJECT_SOURCE_DIR}/README.md)
set(TAMSU_NETLOG_PAGES ${PROJECT_SOURCE_DIR}/docs/)
set(TAMSU_NETLOG_EXAMPLES ${PROJECT_SOURCE_DIR}/examples/netlog_demo.cpp)
set(TAMSU_NETLOG_NGINX_EXAMPLES ${PROJECT_SOURCE_DIR}/examples/nginx/netlog.conf)

# tamsu_netlog_install_layout(NAME
#     LIBDIR dir INCLUDEDIR dir BINDIR dir MANDIR dir DOCDIR dir
#     RUNTIME component DEVELOPMENT component TOOLS component [EXCLUDE_FROM_ALL])
# Every install rule, with the folders (relative to the prefix, or
# absolute) and components of one layout. NAME keeps its generated files
# apart.
function(tamsu_netlog_install_layout name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "EXCLUDE_FROM_ALL"
    "LIBDIR;INCLUDEDIR;BINDIR;MANDIR;DOCDIR;RUNTIME;DEVELOPMENT;TOOLS" "")
  set(exclude)
  if(arg_EXCLUDE_FROM_ALL)
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  set(export TamsuNetLogTargets)
  if(NOT name STREQUAL "install")
    set(export TamsuNetLogTargets-${name})
  endif()
  set(cmake_dir ${arg_LIBDIR}/cmake/TamsuNetLog)
  set(include_dir ${arg_INCLUDEDIR}/TamsuNetLog)
  set(generated ${PROJECT_BINARY_DIR}/layout-${name})

  # The installed headers get a folder of their own, which keeps generic
  # names such as Tamsu_Util.h out of the shared include folder; the
  # exported targets carry it.
  install(TARGETS TamsuNetLog TamsuUtil
    EXPORT ${export}
    LIBRARY DESTINATION ${arg_LIBDIR} COMPONENT ${arg_RUNTIME} NAMELINK_COMPONENT ${arg_DEVELOPMENT}
      ${exclude}
    INCLUDES DESTINATION ${include_dir})
  # Nothing outside the libraries links the HTTP layer or the host-process
  # unit, so they get no link-time name and no header. They are exported all
  # the same: CMake records them as the libraries' run-time dependencies.
  install(TARGETS TamsuHttp TamsuHostProcess
    EXPORT ${export}
    LIBRARY DESTINATION ${arg_LIBDIR} COMPONENT ${arg_RUNTIME} NAMELINK_SKIP ${exclude})
  # The public header and the five it includes; the rest is internal.
  install(FILES
    ${PROJECT_SOURCE_DIR}/NetLog/Tamsu_NetLog.h
    ${PROJECT_SOURCE_DIR}/NetLog/NetLogServerStatus.h
    ${PROJECT_SOURCE_DIR}/NetLog/NetLogServerTLS.h
    ${PROJECT_SOURCE_DIR}/include/Tamsu_Util.h
    ${TAMSU_NETLOG_EXPORT_HEADER}
    ${TAMSU_NETLOG_VERSION_HEADER}
    DESTINATION ${include_dir} COMPONENT ${arg_DEVELOPMENT} ${exclude})
  install(FILES ${TAMSU_NETLOG_DOCUMENTS}
    DESTINATION ${arg_DOCDIR} COMPONENT ${arg_DEVELOPMENT} ${exclude})
  install(DIRECTORY ${TAMSU_NETLOG_PAGES}
    DESTINATION ${arg_DOCDIR}/docs COMPONENT ${arg_DEVELOPMENT} ${exclude})
  install(FILES ${TAMSU_NETLOG_EXAMPLES}
    DESTINATION ${arg_DOCDIR}/examples COMPONENT ${arg_DEVELOPMENT} ${exclude})
  install(FILES ${TAMSU_NETLOG_NGINX_EXAMPLES}
    DESTINATION ${arg_DOCDIR}/examples/nginx COMPONENT ${arg_DEVELOPMENT} ${exclude})

  # The tools have a component of their own, so that the libraries can be
  # had without the tools' dependencies.
  foreach(tool IN LISTS TAMSU_NETLOG_INSTALLED_TOOLS)
    tamsu_netlog_install_tool(${tool} ${arg_BINDIR} ${arg_LIBDIR} ${arg_MANDIR} ${arg_TOOLS}
                              ${exclude})
  endforeach()

  install(EXPORT ${export}
    FILE TamsuNetLogTargets.cmake
    NAMESPACE TamsuNetLog::
    DESTINATION ${cmake_dir}
    COMPONENT ${arg_DEVELOPMENT} ${exclude})
  configure_package_config_file(${TAMSU_NETLOG_TEMPLATES}/TamsuNetLogConfig.cmake.in
    ${generated}/TamsuNetLogConfig.cmake
    INSTALL_DESTINATION ${cmake_dir})
  install(FILES
    ${generated}/TamsuNetLogConfig.cmake
    ${PROJECT_BINARY_DIR}/TamsuNetLogConfigVersion.cmake
    DESTINATION ${cmake_dir} COMPONENT ${arg_DEVELOPMENT} ${exclude})

  # The .pc file names the prefix it is installed to, so pkg-config prints
  # plain paths (-I/usr/include/TamsuNetLog). It is written when installing,
  # because `cmake --install --prefix`, and CPack with /usr, choose the
  # prefix only then; DESTDIR stays out of it. A tree moved after installing
  # is read with `pkg-config --define-prefix`, which takes the prefix from
  # where the file lies (for a library folder of one level).
  foreach(kind IN ITEMS LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${arg_${kind}}")
      set(TAMSU_NETLOG_PC_${kind} "${arg_${kind}}")
    else()
      set(TAMSU_NETLOG_PC_${kind} "\${prefix}/${arg_${kind}}")
    endif()
  endforeach()
  string(APPEND TAMSU_NETLOG_PC_INCLUDEDIR "/TamsuNetLog")
  # Everything but the prefix now; installing fills that in.
  set(TAMSU_NETLOG_PC_PREFIX "@TAMSU_NETLOG_PC_PREFIX@")
  set(template ${generated}/TamsuNetLog.pc.in)
  set(pc_file ${generated}/TamsuNetLog.pc)
  configure_file(${TAMSU_NETLOG_TEMPLATES}/TamsuNetLog.pc.in ${template} @ONLY)
  install(CODE "
    set(TAMSU_NETLOG_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${template}\" \"${pc_file}\" @ONLY)
  " COMPONENT ${arg_DEVELOPMENT} ${exclude})
  install(FILES ${pc_file} DESTINATION ${arg_LIBDIR}/pkgconfig COMPONENT ${arg_DEVELOPMENT}
          ${exclude})
endfunction()

write_basic_package_version_file(${PROJECT_BINARY_DIR}/TamsuNetLogConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)

tamsu_netlog_install_layout(install
  LIBDIR ${CMAKE_INSTALL_LIBDIR} INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}
  BINDIR ${CMAKE_INSTALL_BINDIR} MANDIR ${CMAKE_INSTALL_MANDIR}
  DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/TamsuNetLog
  RUNTIME Runtime DEVELOPMENT Development TOOLS Tools)

if(TAMSU_NETLOG_TOP_LEVEL)
  include(${CMAKE_CURRENT_LIST_DIR}/TamsuNetLogPackage.cmake)
endif()
