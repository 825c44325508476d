# Run by `cmake --install` (install(SCRIPT)): writes the desktop entry of the
# installed tree, naming the program and its icon by their absolute paths in
# the tree, so that a copy of the entry in the user's applications folder
# starts this tree. Expects OV_DESKTOP_TEMPLATE; uses the install prefix.
set(prefix "${CMAKE_INSTALL_PREFIX}")
# Exec: quoted when the path holds more than plain characters, with the
# quoting's and the entry's own escapes; "%" is a field code unless doubled.
set(program "${prefix}/bin/ostrel-vovi")
if(program MATCHES "[^A-Za-z0-9_./+-]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" program "${program}")
  set(program "\"${program}\"")
  string(REPLACE "\\" "\\\\" program "${program}")
endif()
string(REPLACE "%" "%%" ov_desktop_exec "${program}")
string(REPLACE "\\" "\\\\" ov_desktop_icon "${prefix}/share/icons/hicolor/128x128/apps/ai.ostrel.vovi.png")
set(entry "$ENV{DESTDIR}${prefix}/share/applications/ai.ostrel.vovi.desktop")
message(STATUS "Installing: ${entry}")
configure_file("${OV_DESKTOP_TEMPLATE}" "${entry}" @ONLY)
