# Checks an installed prefix: the program answers --version and --help without a desktop, the
# desktop entry validates and names an icon and a program that were installed.
#   cmake -DPREFIX=<dir> -DBINDIR=bin -DDATADIR=share -DVERSION=<x.y.z> -P check_layout.cmake
cmake_minimum_required(VERSION 3.25)

set(failures "")
macro(fail message)
  string(APPEND failures "  ${message}\n")
endmacro()

set(program ${PREFIX}/${BINDIR}/tovira)
set(entry ${PREFIX}/${DATADIR}/applications/tovira.desktop)
set(icon ${PREFIX}/${DATADIR}/icons/hicolor/scalable/apps/tovira.svg)

foreach(file IN ITEMS ${program} ${entry} ${icon})
  if(NOT EXISTS ${file})
    fail("missing ${file}")
  endif()
endforeach()

# No display, no session bus: a program that tried to open its tray would fail or hang here.
set(no_desktop ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY
  --unset=DBUS_SESSION_BUS_ADDRESS)
if(EXISTS ${program})
  execute_process(COMMAND ${no_desktop} ${program} --version
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 20)
  if(NOT status EQUAL 0)
    fail("tovira --version: status ${status} ${err}")
  elseif(NOT out STREQUAL "tovira ${VERSION}\n")
    fail("tovira --version printed '${out}', expected 'tovira ${VERSION}'")
  endif()

  execute_process(COMMAND ${no_desktop} ${program} --help
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 20)
  if(NOT status EQUAL 0)
    fail("tovira --help: status ${status} ${err}")
  elseif(NOT out MATCHES "^Usage: tovira")
    fail("tovira --help printed '${out}'")
  endif()

  execute_process(COMMAND ${no_desktop} ${program} --no-such-flag
    RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE err TIMEOUT 20)
  if(status EQUAL 0 OR NOT err MATCHES "Usage: tovira")
    fail("tovira --no-such-flag: status ${status}, expected a failure with the usage")
  endif()
endif()

if(EXISTS ${entry})
  find_program(VALIDATE desktop-file-validate)
  if(NOT VALIDATE)
    fail("desktop-file-validate is missing (scripts/install-deps installs desktop-file-utils)")
  else()
    execute_process(COMMAND ${VALIDATE} ${entry}
      RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 20)
    if(NOT status EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
      fail("desktop-file-validate ${entry}: status ${status}\n${out}${err}")
    endif()
  endif()
  # The entry starts the installed program by name and shows the installed icon.
  file(STRINGS ${entry} exec_line REGEX "^Exec=")
  file(STRINGS ${entry} icon_line REGEX "^Icon=")
  if(NOT exec_line STREQUAL "Exec=tovira")
    fail("desktop entry: '${exec_line}', expected 'Exec=tovira'")
  endif()
  if(NOT icon_line STREQUAL "Icon=tovira")
    fail("desktop entry: '${icon_line}', expected 'Icon=tovira'")
  endif()
endif()

if(EXISTS ${icon})
  file(READ ${icon} svg LIMIT 4096)
  if(NOT svg MATCHES "<svg[ >]")
    fail("${icon} is not an SVG image")
  endif()
endif()

if(failures)
  message(FATAL_ERROR "installed layout in ${PREFIX}:\n${failures}")
endif()
message(STATUS "installed layout in ${PREFIX} is complete")
