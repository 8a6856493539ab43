# Shared compile settings for every Tovira target.
add_library(tovira_warnings INTERFACE)
target_compile_options(tovira_warnings INTERFACE -Wall -Wextra -Wpedantic
  $<$<BOOL:${TOVIRA_WERROR}>:-Werror>)

add_library(tovira_defaults INTERFACE)
target_include_directories(tovira_defaults INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tovira_defaults INTERFACE tovira_warnings Threads::Threads)
target_compile_definitions(tovira_defaults INTERFACE
  TOVIRA_VERSION="${PROJECT_VERSION}"
  TOVIRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  TOVIRA_IS_FROZEN=$<BOOL:${TOVIRA_IS_FROZEN}>)

# tovira_require_targets(WHAT TARGETS...): stops the configuration when any of TARGETS is not
# defined, so that nothing built from them (and none of their tests) drops out unnoticed.
function(tovira_require_targets what)
  set(missing)
  foreach(target ${ARGN})
    if(NOT TARGET ${target})
      list(APPEND missing ${target})
    endif()
  endforeach()
  if(missing)
    list(JOIN missing ", " missing_text)
    message(FATAL_ERROR "Missing target(s) for ${what}: ${missing_text}")
  endif()
endfunction()

# tovira_module(NAME SOURCES... [LINK libs...]): one static library per module.
function(tovira_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  add_library(tovira_${name} STATIC ${ARG_SOURCES})
  target_link_libraries(tovira_${name} PUBLIC tovira_defaults ${ARG_LINK})
endfunction()

# tovira_test(NAME SOURCES... [LINK libs...] [LABELS labels...]): one gtest executable.
# Tests labelled "rig" need the headless desktop that scripts/with-rig brings up; "rig-tsan" marks
# the desktop tests that run under the thread sanitizer too (one label: discovered tests take no
# list of labels).
function(tovira_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK;LABELS" ${ARGN})
  # A module missing here would otherwise surface only as a linker error.
  set(own_libraries ${ARG_LINK})
  list(FILTER own_libraries INCLUDE REGEX "^tovira_")
  tovira_require_targets("the test ${name}" ${own_libraries})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tovira_defaults ${ARG_LINK} GTest::gtest GTest::gmock
    GTest::gtest_main)
  set(properties TIMEOUT 300)
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
