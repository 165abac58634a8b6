# upgrader_add_gtest(<name> SOURCES <src>... [LIBS <lib>...] [LABELS <label>...])
#
# Builds a GoogleTest program linked with the sandbox harness, whose main()
# moves the whole test process into private namespaces before any test runs,
# and registers every test case with CTest.
function(upgrader_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} test_harness GTest::gmock)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300
               ENVIRONMENT "UPGRADER_EXEC_PREFIX=${UPGRADER_EXEC_PREFIX}")
endfunction()
