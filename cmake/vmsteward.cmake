# vmsteward_unit_test(NAME SOURCES ... LIBS ... [LABELS ...])
# One GoogleTest executable; its cases are registered one by one with CTest.
# Every unit test carries the label "unit" (the sanitizer builds run that label);
# add "tsan" for tests that the ThreadSanitizer build runs too.
function(vmsteward_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  # Tests that run a child under the sped-up clock (lib/fast_clock_test_support.hpp).
  target_compile_definitions(${name} PRIVATE
    VMSTEWARD_FAKETIME_LIB="${VMSTEWARD_FAKETIME_LIB}"
    VMSTEWARD_FAKETIME_TSAN_SUPPRESSIONS="${PROJECT_SOURCE_DIR}/cmake/faketime.tsan.supp")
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
endfunction()
