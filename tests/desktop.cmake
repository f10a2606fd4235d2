# Desktop client tests: the App against an in-process relay with a recording window layer.
tovrel_add_test(desktop_app_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/desktop/app_startup_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/desktop/app_session_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/desktop/app_files_test.cpp
  LIBS tovrel_desktop tovrel_server_net tovrel_fake_service
  PROPERTIES TIMEOUT 60)

# The viewer page in a real web view (one process per case, private X server).
tovrel_add_test(desktop_viewer_page_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop/viewer_page_test.cpp
  LIBS tovrel_window tovrel_platform tovrel_core
  PROPERTIES TIMEOUT 120)

# Test-only build of the program: WebDriver can drive it (--automation). Never installed.
get_target_property(_window_sources tovrel_window SOURCES)
get_target_property(_window_includes tovrel_window INCLUDE_DIRECTORIES)
get_target_property(_window_libraries tovrel_window LINK_LIBRARIES)
add_library(tovrel_window_automation STATIC ${_window_sources})
target_include_directories(tovrel_window_automation PUBLIC ${_window_includes})
target_compile_definitions(tovrel_window_automation PRIVATE TOVREL_AUTOMATION=1)
target_link_libraries(tovrel_window_automation PUBLIC ${_window_libraries})

add_executable(tovrel-automation ${PROJECT_SOURCE_DIR}/webui/main.cpp)
target_compile_definitions(tovrel-automation PRIVATE TOVREL_AUTOMATION=1)
target_link_libraries(tovrel-automation PRIVATE tovrel_desktop tovrel_window_automation)
add_dependencies(tovrel-automation tovrel_main_page)

# Two programs on two X servers through tovrel-server, driven through their pages.
tovrel_add_test(desktop_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop/e2e_test.cpp
  LIBS tovrel_core
  PROPERTIES TIMEOUT 180)
add_dependencies(desktop_e2e_test tovrel-automation tovrel-server)
