# The desktop client's window layer: web-page windows with a bridge (GTK 3 + WebKitGTK here).
add_library(tovrel_window STATIC
  ${CMAKE_CURRENT_LIST_DIR}/call_lanes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_gtk.cpp)
target_include_directories(tovrel_window PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tovrel_window
  PUBLIC nlohmann_json::nlohmann_json Threads::Threads
  PRIVATE PkgConfig::WEBKIT)
if(TOVREL_AUTOMATION)
  target_compile_definitions(tovrel_window PRIVATE TOVREL_AUTOMATION=1)
endif()
