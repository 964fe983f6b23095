# The Debian package, made by `cpack -G DEB` in the build directory from the install rules:
# the programs under /usr/bin, their manual pages, the examples and the bash completions.
set(CPACK_PACKAGE_NAME farlim)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "FARLIM for Linux")
set(CPACK_PACKAGE_CONTACT "FARLIM for Linux maintainers <maintainers@users.noreply.c-seed-8fe553c5.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # farlim_1.0.0_amd64.deb
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The run-time dependencies as dpkg-shlibdeps finds them in the programs: the C++ runtime is
# linked in, so they are the C library, ncurses' terminfo library (libtinfo) and, for farlim x11,
# Xlib, XTest and XInput.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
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
# farlim evdev runs between the tools of interception-tools, which it does not need to build.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS interception-tools)
include(CPack)
