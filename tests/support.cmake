# Shared test helpers: a private Xvfb, temporary folders, a test CA.
add_library(tovrel_test_support INTERFACE)
target_include_directories(tovrel_test_support INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_compile_definitions(tovrel_test_support INTERFACE TOVREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_link_libraries(tovrel_test_support INTERFACE GTest::gtest GTest::gtest_main Threads::Threads)
include(GoogleTest)

# tovrel_add_test(name SOURCES... LIBS...): one gtest binary, cases discovered at test time
# and named "<name>.<Suite>.<Case>", so `ctest -R <name>` picks a binary's cases.
function(tovrel_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE tovrel_test_support ${T_LIBS})
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${T_PROPERTIES})
endfunction()
