# Fault injection with the real programs on loopback: the relay killed during sessions,
# the server killed during a burst of registrations, a viewer behind a slow link.
add_library(tovrel_throttle_proxy STATIC ${CMAKE_CURRENT_LIST_DIR}/support/throttle_proxy.cpp)
target_include_directories(tovrel_throttle_proxy PUBLIC ${CMAKE_CURRENT_LIST_DIR}/support)
target_link_libraries(tovrel_throttle_proxy PUBLIC Threads::Threads)

# The engines use the built-in service address, hence the lock shared with the engine tests.
tovrel_add_test(fault_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/faults/relay_restart_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/faults/register_burst_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/faults/slow_viewer_test.cpp
  LIBS tovrel_core tovrel_throttle_proxy SQLite::SQLite3 X11::X11 libjpeg-turbo::turbojpeg
  PROPERTIES RESOURCE_LOCK tovrel_service_port TIMEOUT 420)
target_include_directories(fault_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/faults)
target_compile_definitions(fault_tests PRIVATE
  TOVREL_ENGINE_BIN="$<TARGET_FILE:tovrel-engine>" TOVREL_SERVER_BIN="$<TARGET_FILE:tovrel-server>"
  TOVREL_SERVICE_HOST="${TOVREL_SERVICE_HOST}")
add_dependencies(fault_tests tovrel-engine tovrel-server)
