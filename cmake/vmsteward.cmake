# vmsteward_test_program(NAME): a test program of the test command's builds
# (CMAKE_BUILD_TYPE=Check) is compiled unoptimised even where the product's code keeps -O1 for
# the sanitizers: test code is most of the tree's compile time, and what it exercises, the
# product's code, keeps its own level.
# Nor does a test program carry libFuzzer's coverage instrumentation, which only the fuzz
# targets and the product's code they run need.
function(vmsteward_test_program name)
  target_compile_options(${name} PRIVATE $<$<CONFIG:Check>:-O0>)
  if(VMSTEWARD_FUZZ)
    target_compile_options(${name} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
endfunction()

# VMSTEWARD_UNIT_TESTS=OFF: the unit tests (and the fuzz targets' corpus replays) are left out
# of the build and of CTest. The test command's normal build sets it: there it builds the
# program and the stand-ins for the whole-job tests, while every unit test runs in the
# AddressSanitizer build, so none is compiled and run twice.
option(VMSTEWARD_UNIT_TESTS "Build the unit tests and register them with CTest" ON)

# vmsteward_unit_test(NAME SOURCES ... LIBS ... [LABELS ...])
# One GoogleTest executable; its cases are registered one by one with CTest.
# Every unit test carries the label "unit" (the sanitizer builds run that label);
# add "tsan" for tests that the ThreadSanitizer build runs too. Without VMSTEWARD_UNIT_TESTS
# the target still exists (outside "all"), so what its folder says of it still holds.
function(vmsteward_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  vmsteward_test_program(${name})
  # testing/ brings the shared test support and the sped-up clock's paths.
  target_link_libraries(${name} PRIVATE ${T_LIBS} vmsteward_testing GTest::gtest GTest::gtest_main
    Threads::Threads)
  if(NOT VMSTEWARD_UNIT_TESTS)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  gtest_discover_tests(${name} TEST_LIST ${name}_TESTS DISCOVERY_TIMEOUT 60)
  # gtest_discover_tests (CMake 3.25) keeps only the first item of a list-valued LABELS
  # property, so the discovered cases are labelled once they are known.
  set(_labels unit ${T_LABELS})
  set(_labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${_labels_file}
    "foreach(_name IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${_name}\" PROPERTIES LABELS \"${_labels}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_labels_file})
  if("tsan" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY VMSTEWARD_TSAN_TESTS ${name})
  endif()
endfunction()
