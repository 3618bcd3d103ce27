# Installed layout, the same as in the build tree:
#   bin/   ombrixYaskawaInterface, ombrix-sim, robot-cli
#   help/  HXLD502.pdf (the program opens <exe dir>/../help/HXLD502.pdf)
#   share/ menu entry, icon, register-desktop-entry.sh (desktop/), the
#          Wireshark dissector (share/ombrixYaskawaInterface/wireshark/), the
#          plant feed's JSON Schemas (share/ombrixYaskawaInterface/mqtt/)
# The program keeps config.txt and DebugLog.txt in bin/, so the prefix must be
# a folder that the operator owns; the default is one in the home folder.
# Tests, build tools (render_manual, ico_to_png) and static libraries have no
# install rule on purpose.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT AND NOT "$ENV{HOME}" STREQUAL "")
  set(CMAKE_INSTALL_PREFIX "$ENV{HOME}/ombrix-bridge" CACHE PATH "Install folder, owned by the operator" FORCE)
endif()

install(TARGETS ombrixYaskawaInterface RUNTIME DESTINATION bin)
foreach(tool ombrix-sim robot-cli)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION bin)
  else()
    message(WARNING "The commissioning tool ${tool} is not built and will not be installed")
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/ombrix-bridge.lua
        DESTINATION share/${PROJECT_NAME}/wireshark)
# The plant feed's contract: one JSON Schema per topic.
install(FILES
        ${PROJECT_SOURCE_DIR}/share/mqtt/status.schema.json
        ${PROJECT_SOURCE_DIR}/share/mqtt/health.schema.json
        ${PROJECT_SOURCE_DIR}/share/mqtt/values.schema.json
        ${PROJECT_SOURCE_DIR}/share/mqtt/events.schema.json
        DESTINATION share/${PROJECT_NAME}/mqtt)
if(TARGET user_manual)
  install(FILES ${BRIDGE_HELP_DIR}/HXLD502.pdf DESTINATION help)
else()
  message(WARNING "The user manual is not built and will not be installed")
endif()

# cpack -G TGZ in the build folder: the installed folder as a relocatable
# archive. Only the default component goes in; the registration in the
# packager's own menu (component user_menu) stays out.
set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Bridge between a Yaskawa robot controller and the Ombrix laser sensor application")
set(CPACK_PACKAGE_FILE_NAME "${PROJECT_NAME}-${PROJECT_VERSION}-Linux-qt${QT_VERSION_MAJOR}")
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};Unspecified;/")
set(CPACK_STRIP_FILES ON)
include(CPack)

# The install and the archive checked end to end: layout, nothing that must
# stay out, the menu entry's paths and its validity.
if(BRIDGE_BUILD_TESTS)
  add_test(NAME install_layout
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DWORK_DIR=${CMAKE_BINARY_DIR}/install-check
            -DCPACK_COMMAND=${CMAKE_CPACK_COMMAND}
            -P ${PROJECT_SOURCE_DIR}/cmake/check_install.cmake)
  set_tests_properties(install_layout PROPERTIES TIMEOUT 300 RESOURCE_LOCK bridge_install)
endif()
