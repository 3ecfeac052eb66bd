# SPDX-License-Identifier: MIT
# Install rules of one tool: the program, and its manual page made from its
# --help and --version by help2man, so that the page cannot drift from the
# program. A tool gives the page's one-line summary as its
# TAMSU_NETLOG_SUMMARY target property, and the sections that --help does
# not give (EXIT STATUS, EXAMPLES) in <tool>.h2m beside its sources, help2man's
# include file. The pages made are listed in the global property
# TAMSU_NETLOG_MANUAL_PAGES.
find_program(TAMSU_NETLOG_HELP2MAN help2man)
find_program(TAMSU_NETLOG_GZIP gzip)
if(NOT TAMSU_NETLOG_HELP2MAN OR NOT TAMSU_NETLOG_GZIP OR CMAKE_CROSSCOMPILING)
  message(STATUS "The tools are installed without manual pages (they need help2man and gzip, "
                 "and a tool that runs here: apt-get install help2man)")
endif()
set_property(GLOBAL PROPERTY TAMSU_NETLOG_MANUAL_PAGES)

# Sets VAR to whether TOOL links one of our shared libraries.
function(tamsu_netlog_tool_links_ours tool var)
  get_target_property(links ${tool} LINK_LIBRARIES)
  if(links MATCHES "(^|;)Tamsu(NetLog|Util|Http)(;|$)")
    set(${var} ON PARENT_SCOPE)
  else()
    set(${var} OFF PARENT_SCOPE)
  endif()
endfunction()

# The manual page of TOOL, made once; sets VAR to the page, or to "" when
# there is none.
function(tamsu_netlog_manual_page tool var)
  set(page ${PROJECT_BINARY_DIR}/man/${tool}.1)
  set(${var} "" PARENT_SCOPE)
  if(TARGET ${tool}-manual-page)
    set(${var} ${page}.gz PARENT_SCOPE)
    return()
  endif()
  # Without it the page would describe itself as a manual page.
  get_target_property(summary ${tool} TAMSU_NETLOG_SUMMARY)
  if(NOT summary)
    message(FATAL_ERROR "${tool}: give the one line of its manual page's NAME section as the "
                        "target property TAMSU_NETLOG_SUMMARY")
  endif()
  if(NOT TAMSU_NETLOG_HELP2MAN OR NOT TAMSU_NETLOG_GZIP OR CMAKE_CROSSCOMPILING)
    return()
  endif()
  get_target_property(sources ${tool} SOURCE_DIR)
  set(include ${sources}/${tool}.h2m)
  if(NOT EXISTS ${include})
    message(FATAL_ERROR "${tool}: its manual page's EXIT STATUS and EXAMPLES go in ${include}")
  endif()
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${TAMSU_NETLOG_HELP2MAN} --no-info --name=${summary} --include=${include}
            --output=${page} $<TARGET_FILE:${tool}>
    # -n: no time stamp or name in the header, so the bytes depend on the
    # page alone.
    COMMAND ${TAMSU_NETLOG_GZIP} -9nf ${page}
    DEPENDS ${tool} ${include}
    COMMENT "Manual page of ${tool}"
    VERBATIM)
  add_custom_target(${tool}-manual-page ALL DEPENDS ${page}.gz)
  set_property(GLOBAL APPEND PROPERTY TAMSU_NETLOG_MANUAL_PAGES ${page}.gz)
  set(${var} ${page}.gz PARENT_SCOPE)
endfunction()

# tamsu_netlog_install_tool(TOOL BINDIR LIBDIR MANDIR COMPONENT [EXCLUDE_FROM_ALL]):
# the program and its manual page, in the folders of one layout.
function(tamsu_netlog_install_tool tool bindir libdir mandir component)
  install(TARGETS ${tool} RUNTIME DESTINATION ${bindir} COMPONENT ${component} ${ARGN})
  # A tool that links a library of ours finds it in the layout's library
  # folder, relative to itself, under any prefix. A program has one
  # INSTALL_RPATH, the longest of its layouts' (CMake makes room for it);
  # each layout whose folder differs sets its own once the program is
  # installed.
  tamsu_netlog_tool_links_ours(${tool} links_ours)
  if(links_ours)
    if(IS_ABSOLUTE "${libdir}" OR IS_ABSOLUTE "${bindir}")
      set(rpath "${libdir}")
      if(NOT IS_ABSOLUTE "${libdir}")
        set(rpath "${CMAKE_INSTALL_PREFIX}/${libdir}")
      endif()
    else()
      file(RELATIVE_PATH relative /prefix/${bindir} /prefix/${libdir})
      set(rpath "$ORIGIN/${relative}")
    endif()
    get_target_property(longest ${tool} INSTALL_RPATH)
    string(LENGTH "${rpath}" length)
    string(LENGTH "${longest}" longest_length)
    if(NOT longest OR length GREATER longest_length)
      set_target_properties(${tool} PROPERTIES INSTALL_RPATH "${rpath}")
    endif()
    set(installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${bindir}/${tool}")
    if(IS_ABSOLUTE "${bindir}")
      set(installed "\$ENV{DESTDIR}${bindir}/${tool}")
    endif()
    install(CODE "
      set(installed \"${installed}\")
      set(longest \"$<TARGET_PROPERTY:${tool},INSTALL_RPATH>\")
      if(NOT longest STREQUAL \"${rpath}\")
        file(RPATH_CHANGE FILE \"\${installed}\" OLD_RPATH \"\${longest}\" NEW_RPATH \"${rpath}\")
      endif()
    " COMPONENT ${component} ${ARGN})
  endif()
  tamsu_netlog_manual_page(${tool} page)
  if(page)
    install(FILES ${page} DESTINATION ${mandir}/man1 COMPONENT ${component} ${ARGN})
  endif()
endfunction()
