# Installing like a Debian tool: the programs in bin/, their manual pages
# (gzip-compressed, as Debian keeps them) in share/man/man1/, the README in
# share/doc/kv3loader/, the bash completion in share/bash-completion/completions/;
# `make package` wraps the same in a .deb.
include(GNUInstallDirs)

install(TARGETS kv3loader kv3genfw RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET kv3sim)
  install(TARGETS kv3sim kv3state RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

find_program(GZIP_COMMAND gzip)
set(MAN_PAGES kv3loader.1 kv3sim.1)
set(MAN_OUTPUTS)
foreach(page ${MAN_PAGES})
  # The pages name the version, from the one place it is set.
  set(source ${CMAKE_BINARY_DIR}/man/${page})
  configure_file(${CMAKE_SOURCE_DIR}/man/${page}.in ${source} @ONLY)
  if(GZIP_COMMAND)
    # -n: no name or time stamp inside, so the same page gives the same bytes.
    set(output ${CMAKE_BINARY_DIR}/man1/${page}.gz)
    add_custom_command(OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man1
      COMMAND ${CMAKE_COMMAND} -E copy ${source} ${CMAKE_BINARY_DIR}/man1/${page}
      COMMAND ${GZIP_COMMAND} -9nf ${CMAKE_BINARY_DIR}/man1/${page}
      DEPENDS ${source} VERBATIM)
  else()
    set(output ${source})
  endif()
  list(APPEND MAN_OUTPUTS ${output})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${MAN_OUTPUTS})
install(FILES ${MAN_OUTPUTS} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Where bash-completion looks for a command's completion when it is first used.
install(FILES ${CMAKE_SOURCE_DIR}/completion/kv3loader
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kv3loader)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "kv3loader developers <kv3loader@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware loader for Kavrel-3 engine-control units")
set(CPACK_PACKAGE_DESCRIPTION
  "kv3loader writes a firmware image (Motorola S-records) into the program flash of a
Kavrel-3 engine-control unit over a serial line. kv3sim, a virtual unit on a
pseudo-terminal, lets a whole reflash be tried without a unit on the bench.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The library dependencies (libc6, libstdc++6, zlib1g for kv3sim) with their
# versions, as dpkg-shlibdeps finds them in the binaries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "man-db")
set(CPACK_STRIP_FILES ON)
include(CPack)
