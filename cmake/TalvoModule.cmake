# talvo_module(<name> [DEPS <targets>...])
#   One static library per directory of src/: talvo_<name> from src/<name>/*.cpp.
#   Headers are included as "<name>/<file>.h" from src/.
function(talvo_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  add_library(talvo_${name} STATIC ${sources})
  target_include_directories(talvo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(talvo_${name} PUBLIC ${ARG_DEPS})
endfunction()

# talvo_test(<name> [DEPS <targets>...] [LABELS <labels>...] [NEEDS_BINARY])
#   One GoogleTest executable <name>_test from tests/<name>/*_test.cpp, each test
#   registered with CTest. Tests find their inputs through these definitions:
#   TALVO_SOURCE_DIR, TALVO_FIXTURES_DIR, TALVO_BINARY (the built talvo-agent;
#   tests that run it say NEEDS_BINARY so that it is built before them).
function(talvo_test name)
  cmake_parse_arguments(ARG "NEEDS_BINARY" "" "DEPS;LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${name}/*_test.cpp
                                      ${PROJECT_SOURCE_DIR}/tests/${name}/*_helpers.cpp)
  add_executable(${name}_test ${sources})
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} talvo_testsupport GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name}_test PRIVATE
    TALVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TALVO_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures"
    TALVO_BINARY="$<TARGET_FILE:talvo-agent>")
  if(ARG_NEEDS_BINARY)
    add_dependencies(${name}_test talvo-agent)
  endif()
  if("tsan" IN_LIST ARG_LABELS)
    if(NOT TARGET tsan_tests)
      add_custom_target(tsan_tests)
    endif()
    add_dependencies(tsan_tests ${name}_test)
  endif()
  # One label made of the module name and the extra labels ("core_tsan"):
  # gtest_discover_tests would split a list, and ctest -L matches a regular
  # expression, so both -L core and -L tsan select it.
  string(REPLACE ";" "_" labels "${name};${ARG_LABELS}")
  gtest_discover_tests(${name}_test
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${labels}" TIMEOUT 300)
endfunction()
