# The Debian package, made by `cpack -G DEB` in the build directory from the install rules:
# the programs under /usr/bin, their manual pages, the examples and the bash completions.
set(CPACK_PACKAGE_NAME farlim)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "FARLIM for Linux")
set(CPACK_PACKAGE_CONTACT "FARLIM for Linux maintainers <maintainers@users.noreply.c-seed-8fe553c5.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The programs stripped as Debian strips them, the compiler's .comment and .note included.
set(CPACK_FARLIM_STRIP ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/strip.cmake)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # farlim_1.0.0_amd64.deb
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The run-time dependencies as dpkg-shlibdeps finds them in the programs: the C++ runtime is
# linked in, so they are the C library, ncurses' terminfo library (libtinfo), libxkbcommon for
# the keyboard layout and, for farlim x11, Xlib, XTest and XInput. Besides them xkb-data: the
# layouts that libxkbcommon compiles are its files, read at run time.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xkb-data")
# The synopsis, then the long text (CPack indents it and marks its empty line as Debian wants).
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "FARLIM is a keyboard-macro engine for MS-DOS: each key that has a definition
types the keys of its definition instead. This package runs its control
program, farlim1, on Linux as it ran on the PC (the same menu, command-line
options and key definition files) over an emulated PC kept in a file, and
puts the engine to work in a terminal: `farlim run` starts a shell on a
terminal of its own and replaces the keys typed to it that have definitions;
`farlim x11` does so for every application of an X display (a systemd user
unit, farlim-x11.service, starts it with the desktop).

`farlim evdev` does the same for every key of a keyboard, as a filter of
input events between interception-tools' intercept and uinput; an example
udevmon job is in /usr/share/doc/farlim/examples.

farlim-keys turns key definition files into text and back, and checks them.
Example definitions are in /usr/share/farlim/examples.")
# farlim evdev runs between the tools of interception-tools, which it does not need to build;
# Debian gives their `intercept` (the name the example job uses) in the -compat package.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "interception-tools, interception-tools-compat")

# The package's documents where Debian keeps them: the copyright in its machine-readable form
# and the changelog, compressed as dpkg wants it (gzip -9n: the same bytes every build).
set(FARLIM_PACKAGE_DOCS ${PROJECT_BINARY_DIR}/package-docs)
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${FARLIM_PACKAGE_DOCS}/copyright @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${FARLIM_PACKAGE_DOCS}/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${FARLIM_PACKAGE_DOCS}/changelog.Debian.gz
  COMMAND ${GZIP_PROGRAM} -9nc ${FARLIM_PACKAGE_DOCS}/changelog.Debian > ${FARLIM_PACKAGE_DOCS}/changelog.Debian.gz
  DEPENDS ${FARLIM_PACKAGE_DOCS}/changelog.Debian
  COMMENT "Compressing the changelog")
add_custom_target(farlim_package_docs ALL DEPENDS ${FARLIM_PACKAGE_DOCS}/changelog.Debian.gz)
install(FILES ${FARLIM_PACKAGE_DOCS}/copyright ${FARLIM_PACKAGE_DOCS}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
include(CPack)
