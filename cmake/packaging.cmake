# Install rules and the Debian package; see README.
#
# The binary's own rule (sbin) lives beside it in usr.sbin/kivren.  Here:
# the manual page, the bash completion and the integration examples, then
# the CPack settings for `make deb`.  Nothing of the tests, helpers or
# benchmarks is installed.

install(FILES ${PROJECT_SOURCE_DIR}/usr.sbin/kivren/kivren.8
  DESTINATION share/man/man8)
install(FILES ${PROJECT_SOURCE_DIR}/contrib/kivren.bash-completion
  DESTINATION share/bash-completion/completions
  RENAME kivren)
install(FILES
  ${PROJECT_SOURCE_DIR}/contrib/kivren.service
  ${PROJECT_SOURCE_DIR}/contrib/kivren.logrotate
  DESTINATION share/doc/kivren/examples)

set(KIVREN_MAINTAINER "kivren maintainers <root@localhost>" CACHE STRING
  "Maintainer field of the Debian package")

execute_process(COMMAND dpkg --print-architecture
  OUTPUT_VARIABLE kivren_deb_arch
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE kivren_dpkg_result)
if(NOT kivren_dpkg_result EQUAL 0 OR kivren_deb_arch STREQUAL "")
  # Not a Debian host: CPack can still name the package, but `make deb`
  # is only meant to run where dpkg is.
  set(kivren_deb_arch ${CMAKE_SYSTEM_PROCESSOR})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kivren)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KIVREN_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "run a command in the background, optionally supervised")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_NAME kivren)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${kivren_deb_arch})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KIVREN_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends comes from the binary itself, through dpkg-shlibdeps (dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# CPack puts CPACK_PACKAGE_DESCRIPTION_SUMMARY in front as the synopsis line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "kivren detaches from the terminal and either turns into the command or
stays beside it as its supervisor: it keeps locked pidfiles for itself and
the child, relays the child's output line by line to syslog or to a file
that can be rotated on SIGHUP, stops the child on SIGTERM and restarts it
after it ends.  The command can run as another user.")

include(CPack)
