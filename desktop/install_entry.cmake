# Runs at install time: writes the menu entry for the prefix being installed
# and installs it into BRIDGE_DESKTOP_TARGET_DIR.
#   BRIDGE_DESKTOP_TEMPLATE   the .desktop.in
#   BRIDGE_DESKTOP_STAGE      a build-tree folder for the written entry
#   BRIDGE_DESKTOP_USER_MENU  set when the target is the operator's own menu
set(name ombrixYaskawaInterface)

if(BRIDGE_DESKTOP_USER_MENU AND NOT "$ENV{DESTDIR}" STREQUAL "")
  message(STATUS "Staged install (DESTDIR): menu entry not registered for this user")
  return()
endif()

get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
if(prefix MATCHES "/_CPack_Packages/")
  # Inside a relocatable archive the entry names the program and icon;
  # register-desktop-entry.sh writes the paths once the archive is unpacked.
  if(BRIDGE_DESKTOP_USER_MENU)
    return()
  endif()
  set(BRIDGE_DESKTOP_EXEC ${name})
  set(BRIDGE_DESKTOP_ICON ${name})
else()
  if(prefix MATCHES "[\n\r]")
    message(FATAL_ERROR "A menu entry cannot name a path with a line break: ${prefix}")
  endif()
  # Exec: the path in double quotes, with " ` $ \ escaped inside them; then
  # the file format's own escaping doubles every backslash once more, and %
  # would start a field code.
  set(exec "${prefix}/bin/${name}")
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "\"" "\\\"" exec "${exec}")
  string(REPLACE "`" "\\`" exec "${exec}")
  string(REPLACE "\$" "\\\$" exec "${exec}")
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "%" "%%" exec "${exec}")
  set(BRIDGE_DESKTOP_EXEC "\"${exec}\"")
  set(icon "${prefix}/share/icons/hicolor/48x48/apps/${name}.png")
  string(REPLACE "\\" "\\\\" icon "${icon}")
  set(BRIDGE_DESKTOP_ICON "${icon}")
endif()

configure_file("${BRIDGE_DESKTOP_TEMPLATE}" "${BRIDGE_DESKTOP_STAGE}/${name}.desktop" @ONLY)
file(INSTALL "${BRIDGE_DESKTOP_STAGE}/${name}.desktop" DESTINATION "${BRIDGE_DESKTOP_TARGET_DIR}")
