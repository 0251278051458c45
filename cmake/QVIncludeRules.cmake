# The include map points down only. Read at configure time (included from the
# top-level CMakeLists) and again by the qv_include_rules target whenever a
# source changes (cmake -P with QV_SOURCE_DIR and QV_STAMP), so a build stops
# at an include that points up:
#   - nothing under common/ or netstack/ includes engine/ or eventmonitor/;
#   - an event-monitor room includes only itself and the rooms below it
#     (QV_MONITOR_ROOMS, bottom up);
#   - engine/core (with sql/ and db/) includes no engine room above it, and
#     only engine/program's own files include engine/program: no other room's
#     code or unit tests (they reach the global state through
#     engine/core/qv_global_access.h; a test on the real global state sits in
#     tests/);
#   - product code includes nothing from tests/ (test doubles live there).
# Reading only the #include lines of about 700 files takes well under a second.

cmake_minimum_required(VERSION 3.25)  # policies for the cmake -P run

set(QV_MONITOR_ROOMS store replica detect processor link program)

# Known upward includes, "file -> include" each, to be gone soon.
set(QV_INCLUDE_EXCEPTIONS)

# The sources read, relative to the source folder.
set(QV_INCLUDE_RULE_GLOBS
    common/*.h common/*.c common/*.cpp netstack/*.h netstack/*.c netstack/*.cpp
    engine/*.h engine/*.cpp eventmonitor/*.h eventmonitor/*.cpp
    tests/*.h tests/*.cpp bench/*.h bench/*.cpp tools/*.cpp)

function(qv_check_include_rules src)
  list(TRANSFORM QV_INCLUDE_RULE_GLOBS PREPEND ${src}/ OUTPUT_VARIABLE _globs)
  file(GLOB_RECURSE _files RELATIVE ${src} ${_globs})
  set(_bad "")
  foreach(f IN LISTS _files)
    file(STRINGS ${src}/${f} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS _lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" inc "${line}")
      if("${f} -> ${inc}" IN_LIST QV_INCLUDE_EXCEPTIONS)
        continue()
      endif()
      set(_why "")
      if(f MATCHES "^(common|netstack)/" AND inc MATCHES "^(engine|eventmonitor)/")
        set(_why "common/ and netstack/ sit below both programs")
      elseif(f MATCHES "^engine/core/" AND inc MATCHES "^engine/(policy|events|webui|program)/")
        set(_why "engine/core sits below the other engine rooms")
      elseif(f MATCHES "^engine/" AND NOT f MATCHES "^engine/program/" AND inc MATCHES "^engine/program/")
        set(_why "only the program includes engine/program, the others reach the global state through engine/core/qv_global_access.h")
      elseif(f MATCHES "^eventmonitor/([a-z]+)/")
        set(_room ${CMAKE_MATCH_1})
        if(inc MATCHES "^eventmonitor/([a-z]+)/")
          list(FIND QV_MONITOR_ROOMS ${_room} _from)
          list(FIND QV_MONITOR_ROOMS ${CMAKE_MATCH_1} _to)
          if(_from LESS 0 OR _to LESS 0)
            set(_why "not a room of QV_MONITOR_ROOMS (cmake/QVIncludeRules.cmake)")
          elseif(_to GREATER _from)
            set(_why "eventmonitor/${CMAKE_MATCH_1} is a room above eventmonitor/${_room}")
          endif()
        endif()
      endif()
      if(NOT _why AND inc MATCHES "^tests/" AND NOT f MATCHES "^(tests|bench)/" AND NOT f MATCHES "_test\\.cpp$")
        set(_why "product code includes no test support")
      endif()
      if(_why)
        list(APPEND _bad "  ${f} includes ${inc}: ${_why}")
      endif()
    endforeach()
  endforeach()
  if(_bad)
    list(JOIN _bad "\n" _text)
    message(FATAL_ERROR "Includes that point up:\n${_text}\n"
                        "Move the declaration down, or reach the upper part through an interface below it.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  qv_check_include_rules(${QV_SOURCE_DIR})
  file(TOUCH ${QV_STAMP})
  return()
endif()

# Configure time: the check at once, and the target that repeats it when a
# source changes; every library waits for it, so any build runs it.
qv_check_include_rules(${PROJECT_SOURCE_DIR})
list(TRANSFORM QV_INCLUDE_RULE_GLOBS PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE _qv_rule_globs)
file(GLOB_RECURSE _qv_rule_sources CONFIGURE_DEPENDS ${_qv_rule_globs})
set(_qv_rule_stamp ${PROJECT_BINARY_DIR}/include_rules.stamp)
add_custom_command(OUTPUT ${_qv_rule_stamp}
  COMMAND ${CMAKE_COMMAND} -DQV_SOURCE_DIR=${PROJECT_SOURCE_DIR} -DQV_STAMP=${_qv_rule_stamp}
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${CMAKE_CURRENT_LIST_FILE} ${_qv_rule_sources}
  COMMENT "Checking that includes point down")
add_custom_target(qv_include_rules ALL DEPENDS ${_qv_rule_stamp})
get_property(_qv_libs GLOBAL PROPERTY QV_LIBRARIES)
foreach(_lib IN LISTS _qv_libs)
  add_dependencies(${_lib} qv_include_rules)
endforeach()
