# The engine: relay link, sessions and the headless front end.
add_library(tovrel_engine STATIC
  ${CMAKE_CURRENT_LIST_DIR}/session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_cut.cpp)
target_include_directories(tovrel_engine PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tovrel_engine PUBLIC tovrel_session_parts tovrel_core tovrel_net tovrel_platform OpenSSL::Crypto
  Threads::Threads)

add_executable(tovrel-engine ${CMAKE_CURRENT_LIST_DIR}/engine_main.cpp)
target_link_libraries(tovrel-engine PRIVATE tovrel_engine)
