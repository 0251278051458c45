# Helpers that turn a source folder into a library target and its unit tests.
#
#   qv_library(<target> [DEPS <target|library>...])
#
# Sources are the folder's *.cpp / *.c files but main.cpp (a program's entry,
# built by the folder's own add_executable); files ending in _test.cpp are the
# folder's GoogleTest unit tests and build into <target>_tests, registered with
# ctest test by test. Dependencies on our own targets are resolved at the end of
# the configure step, so folders may name each other in any order; they must
# point down only: a cycle among our libraries stops the configure step.

set(QV_WARNINGS -Wall -Wextra -Werror)
# The g++ build is the warning gate; the fuzz build (clang) reports its own
# warnings without failing, so that a clang-only warning never stops fuzzing.
if(QV_FUZZ)
  set(QV_WARNINGS -Wall -Wextra)
endif()
# g++ 12 reports -Wrestrict inside libstdc++'s std::string operator+ when it
# inlines it at -O2 and above (GCC bugs 105329/105651, fixed in g++ 13): keep
# it visible as a warning there, but do not fail the optimised build on it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND QV_WARNINGS $<$<NOT:$<CONFIG:Debug>>:-Wno-error=restrict>)
endif()

function(qv_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(_tests)
    list(REMOVE_ITEM _srcs ${_tests})
  endif()
  list(REMOVE_ITEM _srcs ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_library(${name} STATIC ${_srcs})
  if(QV_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QV_UNITY_BATCH})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${QV_WARNINGS})
  target_link_libraries(${name} PUBLIC Threads::Threads ${CMAKE_DL_LIBS})
  set_property(GLOBAL APPEND PROPERTY QV_LIBRARIES ${name})
  set_property(GLOBAL PROPERTY QV_DEPS_${name} ${ARG_DEPS})
  if(_tests AND NOT QV_FUZZ)
    qv_unit_tests(${name}_tests SOURCES ${_tests} LIBS ${name})
  endif()
endfunction()

# Test programs link position-dependent (-no-pie). In the sanitized build a
# position-independent one carries about a million relative relocations (the
# instrumented globals' descriptors), which the dynamic loader applies at
# every start, copying some 30 MB of data pages: about a third of a second of
# CPU before main(), and ctest starts a program per test (and the kill tests
# start their children hundreds of times). The product's programs stay PIE.
function(qv_test_program name)
  target_link_options(${name} PRIVATE -no-pie)
endfunction()

# A GoogleTest executable registered with ctest. LABELS mark tests that need a
# real part (e.g. "dc" for the test domain controller); FIXTURES names ctest
# fixtures the tests require; RESOURCE_LOCK names a shared thing the tests
# change (such as one directory group), so ctest never runs two of them at once.
# COST (seconds, roughly) puts long tests first on a fresh run, before ctest
# has timings of its own: tests under a RESOURCE_LOCK run one after the other,
# and the longest of them must not start last. TIMEOUT (seconds) replaces the
# run's default time-out for tests whose kill cycles take minutes on a loaded
# two-core machine.
function(qv_unit_tests name)
  cmake_parse_arguments(ARG "" "COST;TIMEOUT" "SOURCES;LIBS;LABELS;FIXTURES;RESOURCE_LOCK" ${ARGN})
  if(QV_TSAN)
    # Timed locks the runtime sees (tests/support/tsan_clocklock.c).
    list(APPEND ARG_SOURCES ${PROJECT_SOURCE_DIR}/tests/support/tsan_clocklock.c)
    # The race detector's build registers only the threaded parts' programs,
    # labelled "tsan"; the others are built only when asked for by name, as
    # they build elsewhere (a run by hand under the detector).
    if(NOT name IN_LIST QV_TSAN_PROGRAMS)
      add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
      qv_test_program(${name})
      target_compile_options(${name} PRIVATE ${QV_WARNINGS})
      target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
      target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest_main GTest::gmock)
      if("dc" IN_LIST ARG_FIXTURES)
        target_link_libraries(${name} PRIVATE tests_support)
      endif()
      target_compile_definitions(${name} PRIVATE
        QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QV_BINARY_DIR="${PROJECT_BINARY_DIR}")
      return()
    endif()
    list(APPEND ARG_LABELS tsan)
    add_dependencies(tsan_tests ${name})
  endif()
  # What tools/test -R reads to build only the programs whose tests it runs.
  set(_abs "")
  foreach(_src IN LISTS ARG_SOURCES)
    get_filename_component(_src "${_src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND _abs "${_src}")
  endforeach()
  set_property(GLOBAL APPEND PROPERTY QV_TEST_PROGRAMS "${name}")
  set_property(GLOBAL PROPERTY QV_TEST_SOURCES_${name} "${_abs}")
  add_executable(${name} ${ARG_SOURCES})
  qv_test_program(${name})
  # A folder's unit tests compile in unity batches as its library does: each
  # file parses the GoogleTest and product headers again, which made most of
  # a build's time. A one-file program gains nothing from it.
  list(LENGTH ARG_SOURCES _count)
  if(QV_UNITY AND _count GREATER 1)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QV_UNITY_BATCH})
  endif()
  target_compile_options(${name} PRIVATE ${QV_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest_main GTest::gmock)
  if("dc" IN_LIST ARG_FIXTURES)
    # The DC tests' support library (tests/support/testdc_objects.h).
    target_link_libraries(${name} PRIVATE tests_support)
  endif()
  target_compile_definitions(${name} PRIVATE
    QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(_props "")
  list(LENGTH ARG_LABELS _label_count)
  if(_label_count EQUAL 1)
    list(APPEND _props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_FIXTURES)
    list(APPEND _props FIXTURES_REQUIRED "${ARG_FIXTURES}")
  endif()
  if("dc" IN_LIST ARG_FIXTURES)
    # The fixture's DC, whatever QV_TESTDC_DIR the caller has: a folder of
    # another DC (or none) made every DC test skip while the run passed.
    list(APPEND _props ENVIRONMENT_MODIFICATION "QV_TESTDC_DIR=set:${QV_TESTDC_BUILD_DIR}")
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND _props RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  if(ARG_COST)
    list(APPEND _props COST "${ARG_COST}")
  endif()
  if(ARG_TIMEOUT)
    list(APPEND _props TIMEOUT "${ARG_TIMEOUT}")
  endif()
  if(QV_SANITIZE)
    # The leak suppressions tools/test sets, also for a plain ctest run: without
    # them a test that calls libnetapi fails on Samba's own leak at exit.
    list(APPEND _props ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tools/lsan.supp")
  endif()
  if(QV_TSAN)
    # The explained reports (tools/tsan.supp) and both stacks of a lock-order
    # inversion, also for a plain ctest run.
    list(APPEND _props ENVIRONMENT
      "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tools/tsan.supp:second_deadlock_stack=1")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES ${_props})
  if(_label_count GREATER 1)
    # gtest_discover_tests hands its PROPERTIES on as one flat list, which
    # splits a list value: LABELS "dc;durability" shifted every pair after it,
    # and the tests lost their fixture, cost and lock. Several labels are set
    # by a file ctest reads after the discovered tests (their names in
    # <name>_TESTS).
    set(_labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${_labels_file}"
      "if(DEFINED ${name}_TESTS)\n"
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_labels_file}")
  endif()
endfunction()

# Depth-first walk from lib; path holds the libraries on the way to it.
function(_qv_check_acyclic lib path)
  get_property(_deps GLOBAL PROPERTY QV_DEPS_${lib})
  foreach(dep IN LISTS _deps)
    if(NOT TARGET ${dep} OR NOT dep MATCHES "^(common|engine|eventmonitor|netstack)")
      continue()
    endif()
    if(dep IN_LIST path)
      list(JOIN path " -> " _chain)
      message(FATAL_ERROR "Library dependency cycle: ${_chain} -> ${dep}. "
                          "Dependencies point down only; move the shared part below both.")
    endif()
    get_property(_done GLOBAL PROPERTY QV_ACYCLIC_${dep})
    if(NOT _done)
      set(_next ${path} ${dep})
      _qv_check_acyclic(${dep} "${_next}")
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY QV_ACYCLIC_${lib} TRUE)
endfunction()

function(qv_resolve_dependencies)
  # One line per GoogleTest program: its name, then its test sources.
  get_property(_programs GLOBAL PROPERTY QV_TEST_PROGRAMS)
  set(_manifest "")
  foreach(_p IN LISTS _programs)
    get_property(_srcs GLOBAL PROPERTY QV_TEST_SOURCES_${_p})
    list(JOIN _srcs " " _srcs)
    string(APPEND _manifest "${_p} ${_srcs}\n")
  endforeach()
  file(WRITE "${PROJECT_BINARY_DIR}/test_programs.txt" "${_manifest}")
  get_property(_libs GLOBAL PROPERTY QV_LIBRARIES)
  foreach(lib IN LISTS _libs)
    _qv_check_acyclic(${lib} "${lib}")
  endforeach()
  foreach(lib IN LISTS _libs)
    get_property(_deps GLOBAL PROPERTY QV_DEPS_${lib})
    foreach(dep IN LISTS _deps)
      if(TARGET ${dep})
        target_link_libraries(${lib} PUBLIC ${dep})
      elseif(NOT dep MATCHES "^(common|engine|eventmonitor|netstack)_")
        # A system library (sqlite3, ldap, cap, systemd...).
        target_link_libraries(${lib} PUBLIC ${dep})
      endif()
    endforeach()
  endforeach()
endfunction()
