# Installs the build into a fresh prefix and packs it, then checks what an
# operator gets: the layout, nothing that must stay out, a menu entry whose
# paths hold also for a folder name with a blank and a dollar sign, and an
# archive without absolute paths.
#   cmake -DBUILD_DIR=<build> -DWORK_DIR=<scratch> [-DCPACK_COMMAND=<cpack>] -P check_install.cmake
cmake_minimum_required(VERSION 3.16)
set(name ombrixYaskawaInterface)
if(NOT CPACK_COMMAND)
  set(CPACK_COMMAND cpack)
endif()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}${err}" PARENT_SCOPE)
endfunction()

function(expect_files root)
  foreach(f ${ARGN})
    if(NOT EXISTS "${root}/${f}")
      message(FATAL_ERROR "missing: ${root}/${f}")
    endif()
  endforeach()
endfunction()

function(expect_nothing_extra root)
  file(GLOB_RECURSE all RELATIVE "${root}" "${root}/*")
  foreach(f ${all})
    if(f MATCHES "(\\.a|\\.o|/tst_[^/]*|render_manual|ico_to_png|bridge_[^/]*)$")
      message(FATAL_ERROR "installed but must not be: ${f}")
    endif()
  endforeach()
endfunction()

function(entry_line file key out)
  file(STRINGS "${file}" lines REGEX "^${key}=")
  list(LENGTH lines n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "${file}: expected one ${key}= line, found ${n}")
  endif()
  string(REGEX REPLACE "^${key}=" "" value "${lines}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

function(validate_entry file)
  find_program(VALIDATE desktop-file-validate)
  if(VALIDATE)
    run(${VALIDATE} "${file}")
    if(run_output MATCHES "(error|warning):")
      message(FATAL_ERROR "desktop-file-validate ${file}:\n${run_output}")
    endif()
  else()
    message(STATUS "desktop-file-validate not found: entry not validated")
  endif()
endfunction()

# The user unit: systemd-analyze verify where it can judge it (it needs no
# running systemd for a unit file of its own), and the keys the bridge's
# supervision relies on in any case.
function(check_unit file expected_exec)
  entry_line("${file}" ExecStart exec)
  if(NOT exec STREQUAL expected_exec)
    message(FATAL_ERROR "${file}: ExecStart is\n  ${exec}\nexpected\n  ${expected_exec}")
  endif()
  foreach(key Type=notify NotifyAccess=main WatchdogSec=10s Restart=on-failure RestartPreventExitStatus=3 RestartSec=3s TimeoutStopSec=5s
              PartOf=graphical-session.target After=graphical-session.target WantedBy=graphical-session.target)
    string(REGEX REPLACE "=.*" "" k "${key}")
    entry_line("${file}" ${k} value)
    if(NOT "${k}=${value}" STREQUAL key)
      message(FATAL_ERROR "${file}: ${k}=${value}, expected ${key}")
    endif()
  endforeach()
  find_program(ANALYZE systemd-analyze)
  if(ANALYZE)
    execute_process(COMMAND ${ANALYZE} verify --man=no "${file}" RESULT_VARIABLE rc OUTPUT_VARIABLE out
                    ERROR_VARIABLE err)
    # Without a system manager it may fail for its own reasons; only what
    # it says about this unit counts.
    if(NOT rc EQUAL 0 AND "${out}${err}" MATCHES "${name}\\.service:")
      message(FATAL_ERROR "systemd-analyze verify ${file}:\n${out}${err}")
    endif()
  else()
    message(STATUS "systemd-analyze not found: unit checked by its keys only")
  endif()
endfunction()

set(layout
  bin/${name} bin/ombrix-sim bin/robot-cli help/HXLD502.pdf
  share/systemd/user/${name}.service
  share/applications/${name}.desktop
  share/icons/hicolor/48x48/apps/${name}.png
  share/${name}/register-desktop-entry.sh
  share/${name}/wireshark/ombrix-bridge.lua
  share/${name}/mqtt/status.schema.json share/${name}/mqtt/health.schema.json
  share/${name}/mqtt/values.schema.json share/${name}/mqtt/events.schema.json)

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

# 1. Installed into a prefix: absolute, correctly quoted paths in the entry.
set(prefix "${WORK_DIR}/operator home/$bridge")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}" --component Unspecified)
expect_files("${prefix}" ${layout})
expect_nothing_extra("${prefix}")
set(entry "${prefix}/share/applications/${name}.desktop")
entry_line("${entry}" Exec exec)
set(expected "\"${WORK_DIR}/operator home/\\\\\$bridge/bin/${name}\"")
if(NOT exec STREQUAL expected)
  message(FATAL_ERROR "Exec is\n  ${exec}\nexpected\n  ${expected}")
endif()
entry_line("${entry}" Icon icon)
if(NOT EXISTS "${icon}")
  message(FATAL_ERROR "Icon names a missing file: ${icon}")
endif()
validate_entry("${entry}")
check_unit("${prefix}/share/systemd/user/${name}.service" "\"${WORK_DIR}/operator home/\$bridge/bin/${name}\"")

# The script that registers a moved or unpacked folder writes the same entry.
run(${CMAKE_COMMAND} -E env "XDG_DATA_HOME=${WORK_DIR}/xdg"
    sh "${prefix}/share/${name}/register-desktop-entry.sh")
file(READ "${entry}" from_install)
file(READ "${WORK_DIR}/xdg/applications/${name}.desktop" from_script)
if(NOT from_install STREQUAL from_script)
  message(FATAL_ERROR "register-desktop-entry.sh wrote\n${from_script}\ninstall wrote\n${from_install}")
endif()

# Asked for the service where no user manager runs, it writes the unit all
# the same (the same as the installed one) and says how to enable it.
run(${CMAKE_COMMAND} -E env "XDG_DATA_HOME=${WORK_DIR}/xdg" "XDG_CONFIG_HOME=${WORK_DIR}/config"
    sh "${prefix}/share/${name}/register-desktop-entry.sh" --service)
file(READ "${prefix}/share/systemd/user/${name}.service" from_install)
file(READ "${WORK_DIR}/config/systemd/user/${name}.service" from_script)
if(NOT from_install STREQUAL from_script)
  message(FATAL_ERROR "register-desktop-entry.sh --service wrote\n${from_script}\ninstall wrote\n${from_install}")
endif()
run(${CMAKE_COMMAND} -E env "XDG_DATA_HOME=${WORK_DIR}/xdg" "XDG_CONFIG_HOME=${WORK_DIR}/config"
    sh "${prefix}/share/${name}/register-desktop-entry.sh" --autostart)
if(NOT EXISTS "${WORK_DIR}/config/autostart/${name}.desktop")
  message(FATAL_ERROR "register-desktop-entry.sh --autostart wrote no autostart entry")
endif()
validate_entry("${WORK_DIR}/config/autostart/${name}.desktop")

# 2. The archive: relative paths only, the same layout, an entry that names
#    the program rather than a path of the packing machine.
run("${CPACK_COMMAND}" -G TGZ --config "${BUILD_DIR}/CPackConfig.cmake" -B "${WORK_DIR}/package")
file(GLOB archive "${WORK_DIR}/package/*.tar.gz")
list(LENGTH archive n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "expected one archive, found: ${archive}")
endif()
run(${CMAKE_COMMAND} -E tar tzf "${archive}")
string(REPLACE "\n" ";" members "${run_output}")
foreach(m ${members})
  if(m MATCHES "^/" OR m MATCHES "(^|/)\\.\\.(/|$)")
    message(FATAL_ERROR "archive member with an absolute path: ${m}")
  endif()
endforeach()
file(MAKE_DIRECTORY "${WORK_DIR}/unpacked")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xzf "${archive}" WORKING_DIRECTORY "${WORK_DIR}/unpacked"
                RESULT_VARIABLE rc)
file(GLOB top LIST_DIRECTORIES true "${WORK_DIR}/unpacked/*")
expect_files("${top}" ${layout})
expect_nothing_extra("${top}")
entry_line("${top}/share/applications/${name}.desktop" Exec exec)
if(NOT exec STREQUAL name)
  message(FATAL_ERROR "packaged entry has Exec=${exec}")
endif()
validate_entry("${top}/share/applications/${name}.desktop")

# Unpacked and registered, the entry points into the unpacked folder.
run(${CMAKE_COMMAND} -E env "XDG_DATA_HOME=${WORK_DIR}/xdg2"
    sh "${top}/share/${name}/register-desktop-entry.sh")
entry_line("${WORK_DIR}/xdg2/applications/${name}.desktop" Exec exec)
if(NOT exec STREQUAL "\"${top}/bin/${name}\"")
  message(FATAL_ERROR "registered from the archive: Exec=${exec}")
endif()
validate_entry("${WORK_DIR}/xdg2/applications/${name}.desktop")
run(${CMAKE_COMMAND} -E env "XDG_DATA_HOME=${WORK_DIR}/xdg2" "XDG_CONFIG_HOME=${WORK_DIR}/config2"
    sh "${top}/share/${name}/register-desktop-entry.sh" --service)
check_unit("${WORK_DIR}/config2/systemd/user/${name}.service" "\"${top}/bin/${name}\"")

file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "install and archive layout OK")
