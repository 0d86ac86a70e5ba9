# vmsteward_unit_test(NAME SOURCES ... LIBS ... [LABELS ...])
# One GoogleTest executable; its cases are registered one by one with CTest.
# Every unit test carries the label "unit" (the sanitizer builds run that label);
# add "tsan" for tests that the ThreadSanitizer build runs too.
function(vmsteward_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name}
    PROPERTIES LABELS "unit;${T_LABELS}"
    DISCOVERY_TIMEOUT 60)
endfunction()
