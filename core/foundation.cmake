# Shared primitives: JSON wire style, sealing, credentials. The device service client is in net/.
add_library(tovrel_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/seal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_options.cpp
  ${CMAKE_CURRENT_LIST_DIR}/credentials.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_protect_posix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_info_posix.cpp)
# Headers are included as "core/<name>.hpp".
target_include_directories(tovrel_core PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tovrel_core PUBLIC nlohmann_json::nlohmann_json OpenSSL::Crypto OpenSSL::SSL Threads::Threads
  tovrel_wire_constants)
