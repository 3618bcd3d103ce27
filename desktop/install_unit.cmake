# Runs at install time: writes the user unit for the prefix being installed.
#   BRIDGE_SERVICE_TEMPLATE  the .service.in
#   BRIDGE_SERVICE_STAGE     a build-tree folder for the written unit
set(name ombrixYaskawaInterface)
get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
if(prefix MATCHES "/_CPack_Packages/")
  # Unpacked somewhere unknown: register-desktop-entry.sh --service writes the path.
  set(BRIDGE_SERVICE_EXEC "${name}")
else()
  if(prefix MATCHES "[\n\r]")
    message(FATAL_ERROR "A unit cannot name a path with a line break: ${prefix}")
  endif()
  # In double quotes: \ and " escaped, % doubled (specifiers). A $ stays:
  # systemd expands variables in the arguments, not in the program's path.
  set(exec "${prefix}/bin/${name}")
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "\"" "\\\"" exec "${exec}")
  string(REPLACE "%" "%%" exec "${exec}")
  set(BRIDGE_SERVICE_EXEC "\"${exec}\"")
endif()
configure_file("${BRIDGE_SERVICE_TEMPLATE}" "${BRIDGE_SERVICE_STAGE}/${name}.service" @ONLY)
file(INSTALL "${BRIDGE_SERVICE_STAGE}/${name}.service" DESTINATION "${CMAKE_INSTALL_PREFIX}/share/systemd/user")
