# tovrel-server: the device service and relay. The rules live in plain C++
# (tovrel_server_logic); only the two network files include Beast.
add_library(tovrel_server_logic STATIC
  ${CMAKE_CURRENT_LIST_DIR}/device_registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rate_limits.cpp
  ${CMAKE_CURRENT_LIST_DIR}/relay_hub.cpp
  ${CMAKE_CURRENT_LIST_DIR}/secrets.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_options.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service_api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ticket_book.cpp)
target_include_directories(tovrel_server_logic PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tovrel_server_logic PUBLIC nlohmann_json::nlohmann_json SQLite::SQLite3 OpenSSL::Crypto
  Threads::Threads)

add_library(tovrel_server_net STATIC
  ${CMAKE_CURRENT_LIST_DIR}/certificate_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_http.cpp
  ${CMAKE_CURRENT_LIST_DIR}/relay_session.cpp)
target_link_libraries(tovrel_server_net PUBLIC tovrel_server_logic OpenSSL::SSL)
tovrel_use_beast(tovrel_server_net)

add_executable(tovrel-server ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(tovrel-server PRIVATE tovrel_server_net)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/server_options.cpp PROPERTIES
  COMPILE_DEFINITIONS "TOVREL_VERSION_TEXT=\"${PROJECT_VERSION}\"")
