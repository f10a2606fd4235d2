# tovrel-server tests. The WSS/HTTPS test client is a library of its own, also
# used by bench/relay_load.
add_library(tovrel_relay_test_client STATIC ${CMAKE_CURRENT_LIST_DIR}/support/relay_test_client.cpp)
target_include_directories(tovrel_relay_test_client PUBLIC ${CMAKE_CURRENT_LIST_DIR}/support)
target_link_libraries(tovrel_relay_test_client PUBLIC nlohmann_json::nlohmann_json OpenSSL::SSL Threads::Threads)
tovrel_use_beast(tovrel_relay_test_client)

tovrel_add_test(server_logic_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/server/limits_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server/registry_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server/relay_hub_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server/server_options_test.cpp
  LIBS tovrel_server_logic)

tovrel_add_test(server_relay_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/relay_server_test.cpp
  LIBS tovrel_server_net tovrel_relay_test_client)

tovrel_add_test(server_certificate_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/certificate_reload_test.cpp
  LIBS tovrel_server_net tovrel_relay_test_client)
