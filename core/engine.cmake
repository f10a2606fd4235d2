# The engine: relay link, sessions and the headless front end.
add_library(tovrel_engine STATIC
  ${CMAKE_CURRENT_LIST_DIR}/relay_link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_cut.cpp)
target_include_directories(tovrel_engine PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tovrel_engine PUBLIC tovrel_session_parts tovrel_core tovrel_platform OpenSSL::Crypto Threads::Threads)
# Only relay_link.cpp includes Beast; the others skip its precompiled header.
tovrel_use_beast(tovrel_engine)
set_source_files_properties(
  ${CMAKE_CURRENT_LIST_DIR}/session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_cut.cpp
  PROPERTIES SKIP_PRECOMPILE_HEADERS ON)

add_executable(tovrel-engine ${CMAKE_CURRENT_LIST_DIR}/engine_main.cpp)
target_link_libraries(tovrel-engine PRIVATE tovrel_engine)
