# The include map points down only: the rooms of docs/ARCHITECTURE.md's tables,
# each with the rooms it may include. Read at configure time (included from
# the top-level CMakeLists) and again by the qv_include_rules target whenever
# a source changes (cmake -P with QV_SOURCE_DIR and QV_STAMP), so a build
# stops at an include that points up. A file belongs to the longest room that
# holds it (common/ds/adsi before common/ds); an include of another room must
# be one its room may include; a room not in the list below is an error, so
# a new room comes with its rule. Product code includes nothing from tests/
# (test doubles live there); tests/, bench/ and tools/ are no rooms. The unit
# tests beside the code keep their room's rule. The project's headers are
# written by room path in quotes ("common/net/vl_socket.h"): a relative or an
# angle-bracket spelling of one is refused. Reading only the #include
# lines of about 700 files takes well under a second.

cmake_minimum_required(VERSION 3.25)  # policies for the cmake -P run

# The shared rooms, bottom up, and what each may include besides itself.
set(QV_COMMON_ROOMS common/core common/platform common/fs common/runtime common/net common/ds/adsi common/ds
                    common/setup common/ext)
set(QV_ROOM_common/core "")
set(QV_ROOM_common/platform common/core)
set(QV_ROOM_common/fs common/core common/platform)
set(QV_ROOM_common/runtime common/core common/platform common/fs)
set(QV_ROOM_common/net common/core common/platform common/fs common/runtime)
set(QV_ROOM_common/ds/adsi common/core common/platform common/fs common/runtime)
set(QV_ROOM_common/ds common/core common/platform common/fs common/runtime common/ds/adsi)
set(QV_ROOM_common/setup common/core common/fs common/ds common/ds/adsi)
set(QV_ROOM_common/ext ${QV_COMMON_ROOMS})
# wirelane2 is a C library of its own (OpenSSL only); the HTTP framing it
# shares with common/net is header-only.
set(QV_ROOM_netstack "")
set(QV_ROOM_FILES_netstack common/net/vl_http_framing.h)
# Both programs stand on every shared room.
set(_shared ${QV_COMMON_ROOMS} netstack)
set(QV_ROOM_engine/core ${_shared})
set(QV_ROOM_engine/core/sql ${_shared} engine/core)
set(QV_ROOM_engine/core/db ${_shared} engine/core engine/core/sql)
set(QV_ROOM_engine/policy ${_shared} engine/core engine/core/sql engine/core/db)
set(QV_ROOM_engine/events ${QV_ROOM_engine/policy} engine/policy)
set(QV_ROOM_engine/webui ${QV_ROOM_engine/events} engine/events)
set(QV_ROOM_engine/program ${QV_ROOM_engine/webui} engine/webui)
set(QV_ROOM_eventmonitor/store ${_shared})
set(QV_ROOM_eventmonitor/replica ${_shared} eventmonitor/store)
set(QV_ROOM_eventmonitor/detect ${_shared} eventmonitor/store)
set(QV_ROOM_eventmonitor/processor ${_shared} eventmonitor/store eventmonitor/replica)
set(QV_ROOM_eventmonitor/link ${_shared} eventmonitor/store)
set(QV_ROOM_eventmonitor/program ${_shared} eventmonitor/store eventmonitor/replica eventmonitor/detect
                                 eventmonitor/processor eventmonitor/link)
set(QV_ROOMS ${QV_COMMON_ROOMS} netstack engine/core engine/core/sql engine/core/db engine/policy engine/events
             engine/webui engine/program eventmonitor/store eventmonitor/replica eventmonitor/detect
             eventmonitor/processor eventmonitor/link eventmonitor/program)

# Known upward includes, "file -> include" each, to be gone soon.
set(QV_INCLUDE_EXCEPTIONS)

# The sources read, relative to the source folder.
set(QV_INCLUDE_RULE_GLOBS
    common/*.h common/*.c common/*.cpp netstack/*.h netstack/*.c netstack/*.cpp
    engine/*.h engine/*.cpp eventmonitor/*.h eventmonitor/*.cpp
    tests/*.h tests/*.cpp bench/*.h bench/*.cpp tools/*.cpp)

# The room that holds a path (relative to the source folder): the longest of
# QV_ROOMS, "?" for a path under a room folder of no listed room, "" for one
# outside the rooms (tests/, bench/, tools/).
function(_qv_room path out)
  set(_best "")
  foreach(r IN LISTS QV_ROOMS)
    string(LENGTH "${r}" _n)
    string(LENGTH "${_best}" _m)
    if(path MATCHES "^${r}/" AND _n GREATER _m)
      set(_best ${r})
    endif()
  endforeach()
  if(NOT _best AND path MATCHES "^(common|engine|eventmonitor)/[^/]+/")
    set(_best "?")
  endif()
  set(${out} "${_best}" PARENT_SCOPE)
endfunction()

function(qv_check_include_rules src)
  list(TRANSFORM QV_INCLUDE_RULE_GLOBS PREPEND ${src}/ OUTPUT_VARIABLE _globs)
  file(GLOB_RECURSE _files RELATIVE ${src} ${_globs})
  set(_bad "")
  foreach(f IN LISTS _files)
    _qv_room("${f}" _from)
    if(_from STREQUAL "?")
      string(REGEX MATCH "^[^/]+/[^/]+" _new "${f}")
      list(APPEND _bad "  ${f}: ${_new} is no room of cmake/QVIncludeRules.cmake (add it with the rooms it may include)")
      continue()
    endif()
    file(STRINGS ${src}/${f} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line IN LISTS _lines)
      # The project's own headers are written one way only, by room path in
      # quotes: a relative or an angle-bracket spelling would pass the room
      # test below unseen.
      if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<((common|netstack|engine|eventmonitor|tests|bench|tools)/[^>]*)>")
        list(APPEND _bad "  ${f} includes <${CMAKE_MATCH_1}>: the project's headers are included by room path in quotes (\"${CMAKE_MATCH_1}\")")
        continue()
      endif()
      if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
        continue()
      endif()
      set(inc "${CMAKE_MATCH_1}")
      if("${f} -> ${inc}" IN_LIST QV_INCLUDE_EXCEPTIONS)
        continue()
      endif()
      if(inc MATCHES "^\\.\\.?/|/\\.\\.?/")
        get_filename_component(_dir "${f}" DIRECTORY)
        cmake_path(APPEND _dir "${inc}" OUTPUT_VARIABLE _abs)
        cmake_path(NORMAL_PATH _abs)
        list(APPEND _bad "  ${f} includes ${inc}: written relative, include it by its room path (\"${_abs}\")")
        continue()
      endif()
      set(_why "")
      if(NOT DEFINED "_qvr_${inc}")
        _qv_room("${inc}" "_qvr_${inc}")
      endif()
      set(_to "${_qvr_${inc}}")
      if(_from AND _to AND NOT _to STREQUAL _from)
        if(_to STREQUAL "?")
          set(_why "not a room of cmake/QVIncludeRules.cmake")
        elseif(NOT _to IN_LIST QV_ROOM_${_from} AND NOT inc IN_LIST QV_ROOM_FILES_${_from})
          if(_from MATCHES "^(common/|netstack)" AND _to MATCHES "^(engine|eventmonitor)/")
            set(_why "common/ and netstack/ sit below both programs")
          elseif(_to STREQUAL "engine/program")
            set(_why "only the program includes engine/program, the others reach the global state through engine/core/qv_global_access.h")
          else()
            set(_why "${_to} is not among the rooms ${_from} may include (docs/ARCHITECTURE.md)")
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
