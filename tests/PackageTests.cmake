# SPDX-License-Identifier: MIT
# The Debian packages: made once (the fixture), then checked for what each
# holds and declares, by lintian, by installing and removing them in a
# throwaway dpkg root, and by building both kinds of host project against
# the three unpacked together into a throwaway root.
add_test(NAME Package.RefusedWithoutMaintainer
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/deb_build.sh refuse-without-maintainer
    ${PROJECT_BINARY_DIR} ${CMAKE_CPACK_COMMAND})
set_tests_properties(Package.RefusedWithoutMaintainer PROPERTIES TIMEOUT 120 ${install_lock})

if(TAMSU_NETLOG_MAINTAINER STREQUAL "")
  message(STATUS "The package tests need a maintainer: -DTAMSU_NETLOG_MAINTAINER='Name <address>'")
  return()
endif()

set(packages ${CMAKE_CURRENT_BINARY_DIR}/packages)
add_test(NAME Package.Build
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/deb_build.sh pack ${PROJECT_BINARY_DIR}
    ${CMAKE_CPACK_COMMAND} ${packages})
set_tests_properties(Package.Build PROPERTIES
  TIMEOUT 120 FIXTURES_SETUP tamsu_netlog_packages ${install_lock})

set(tools -)
if(TAMSU_NETLOG_INSTALLED_TOOLS)
  string(REPLACE ";" "," tools "${TAMSU_NETLOG_INSTALLED_TOOLS}")
endif()
# The packages' library folder is the multiarch one, whatever the configured
# prefix, and the plain install's may differ from it.
add_test(NAME Package.SplitAsDebianSplitsALibrary
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/deb_package.sh ${packages} ${PROJECT_BINARY_DIR}
    ${TAMSU_NETLOG_DEB_LIBDIR} ${PROJECT_VERSION} ${PROJECT_VERSION_MAJOR} "${TAMSU_NETLOG_MAINTAINER}"
    ${tools} ${PKG_CONFIG_EXECUTABLE} ${PROJECT_SOURCE_DIR})
add_test(NAME Package.LintianFindsNoErrorOrWarning
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/deb_lintian.sh ${packages})
add_test(NAME Package.RemovedLeavesNothingBehind
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/deb_remove.sh ${packages})
set_tests_properties(Package.SplitAsDebianSplitsALibrary Package.LintianFindsNoErrorOrWarning
  Package.RemovedLeavesNothingBehind
  PROPERTIES TIMEOUT 120 FIXTURES_REQUIRED tamsu_netlog_packages)
tamsu_netlog_consumer_test(Package.FindPackageConsumerBuildsAgainstTheUnpackedPackages find-package
  packages ${packages} ${TAMSU_NETLOG_DEB_LIBDIR} FIXTURES_REQUIRED tamsu_netlog_packages)
tamsu_netlog_consumer_test(Package.PkgConfigConsumerBuildsAgainstTheUnpackedPackages pkg-config
  packages ${packages} ${TAMSU_NETLOG_DEB_LIBDIR} FIXTURES_REQUIRED tamsu_netlog_packages)
