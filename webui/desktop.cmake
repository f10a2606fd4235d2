# The desktop client: the App library (state, bridge, relay hooks, sessions, sharing,
# viewer, chat, files) and the shipped program `tovrel`.
add_library(tovrel_desktop STATIC
  ${CMAKE_CURRENT_LIST_DIR}/app.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app_media.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/viewer_api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/page_script.cpp)
target_include_directories(tovrel_desktop PUBLIC ${PROJECT_SOURCE_DIR})
# Only the window interface is used here; the program picks the facility it links.
target_link_libraries(tovrel_desktop PUBLIC tovrel_engine tovrel_session_parts tovrel_platform tovrel_core
  nlohmann_json::nlohmann_json OpenSSL::Crypto Threads::Threads)

add_executable(tovrel ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(tovrel PRIVATE tovrel_desktop tovrel_window)
if(TOVREL_AUTOMATION)
  target_compile_definitions(tovrel PRIVATE TOVREL_AUTOMATION=1)
endif()

# The main page lives in resources/ beside the program, in the build and when installed.
set(TOVREL_MAIN_PAGE ${PROJECT_SOURCE_DIR}/resources/ui.html)
add_custom_command(
  OUTPUT ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/resources/ui.html
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/resources
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${TOVREL_MAIN_PAGE} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/resources/ui.html
  DEPENDS ${TOVREL_MAIN_PAGE}
  COMMENT "Copying the main page beside the programs")
add_custom_target(tovrel_main_page ALL DEPENDS ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/resources/ui.html)
add_dependencies(tovrel tovrel_main_page)
# Installed by cmake/packaging.cmake: the program in lib/tovrel, the page in share/tovrel.
