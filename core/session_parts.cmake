# Session pieces shared by the engine and the desktop client: the session fields and the
# binary channel's routing, the PIN check on incoming requests, the share loop with
# back-pressure, and whole stdout lines.
add_library(tovrel_session_parts STATIC
  ${CMAKE_CURRENT_LIST_DIR}/session_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pin_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/share_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stdout_lines.cpp)
target_include_directories(tovrel_session_parts PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tovrel_session_parts PUBLIC tovrel_core tovrel_platform OpenSSL::Crypto Threads::Threads)
