# What `cmake --install` puts in place, relative to the prefix given at
# install time: --prefix ~/.local for one user, /usr for the Debian package.
#   bin/darv                                the program
#   <DARV_SYSTEMD_USER_UNIT_DIR>/darv.service the systemd user unit
#   share/doc/darv/                         README.md, config.example.jsonc
#   share/man/man1/darv.1                   the manual page (DARV_BUILD_MAN)
#   share/bash-completion/completions/darv  the bash completion, found by
#                                           bash-completion when the shell
#                                           first completes darv
include(GNUInstallDirs)

# share/systemd/user is where systemd looks for user units below ~/.local
# and /usr/local; a package for /usr puts them in lib/systemd/user.
set(DARV_SYSTEMD_USER_UNIT_DIR "${CMAKE_INSTALL_DATADIR}/systemd/user" CACHE STRING
  "Directory of the systemd user unit, relative to the install prefix")

install(TARGETS darv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The unit names the installed program, so it is written when the prefix is
# known: `cmake --install --prefix` overrides the prefix of the configure step.
set(DARV_UNIT_OUT ${CMAKE_BINARY_DIR}/contrib/darv.service)
install(CODE "
  set(DARV_INSTALL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/contrib/systemd/darv.service.in\" \"${DARV_UNIT_OUT}\" @ONLY)
")
install(FILES ${DARV_UNIT_OUT} DESTINATION ${DARV_SYSTEMD_USER_UNIT_DIR})

install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/contrib/config.example.jsonc
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(DARV_BUILD_MAN)
  install(FILES ${DARV_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/contrib/bash-completion/darv
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
