# Shared primitives: JSON wire style, sealing, the device service client, credentials.
add_library(tovrel_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/seal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_options.cpp
  ${CMAKE_CURRENT_LIST_DIR}/credentials.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_protect_posix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_info_posix.cpp)
# Headers are included as "core/<name>.hpp".
target_include_directories(tovrel_core PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tovrel_core PUBLIC nlohmann_json::nlohmann_json OpenSSL::Crypto OpenSSL::SSL Threads::Threads)
tovrel_use_beast(tovrel_core)
# Only the service client speaks HTTPS; the other files stay free of Asio and Beast.
set_source_files_properties(
  ${CMAKE_CURRENT_LIST_DIR}/json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/seal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/credentials.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_options.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_protect_posix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_info_posix.cpp
  PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
# The built-in service host (--service and TOVREL_SERVICE_HOST choose another at start).
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/service_client.cpp PROPERTIES
  COMPILE_DEFINITIONS "TOVREL_SERVICE_HOST=\"${TOVREL_SERVICE_HOST}\"")
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/client_options.cpp PROPERTIES
  COMPILE_DEFINITIONS "TOVREL_VERSION_TEXT=\"${PROJECT_VERSION}\"")
