# Install rules, shared by `make install` and the Debian package (debian/,
# built by `make deb`); see README.
#
# The binary's own rule (sbin) lives beside it in usr.sbin/kivren.  Here:
# the manual page, the bash completion and the integration examples.  Nothing
# of the tests, helpers or benchmarks is installed.

install(FILES ${PROJECT_SOURCE_DIR}/usr.sbin/kivren/kivren.8
  DESTINATION share/man/man8)
install(FILES ${PROJECT_SOURCE_DIR}/contrib/kivren.bash-completion
  DESTINATION share/bash-completion/completions
  RENAME kivren)
install(FILES
  ${PROJECT_SOURCE_DIR}/contrib/kivren.service
  ${PROJECT_SOURCE_DIR}/contrib/kivren.logrotate
  DESTINATION share/doc/kivren/examples)
# Scripts among the examples keep their mode, so a copy runs as it is.
install(PROGRAMS
  ${PROJECT_SOURCE_DIR}/contrib/kivren.init
  DESTINATION share/doc/kivren/examples)
