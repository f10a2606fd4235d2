# Figures of the desktop client (prints them): start to online, memory and CPU idle and
# sharing, input latency through the relay. Needs Xvfb and WebKitWebDriver at run time.
add_executable(bench_desktop_figures ${CMAKE_CURRENT_LIST_DIR}/desktop_figures.cpp)
target_include_directories(bench_desktop_figures PRIVATE
  ${PROJECT_SOURCE_DIR}/tests/support ${PROJECT_SOURCE_DIR}/tests/desktop)
target_compile_definitions(bench_desktop_figures PRIVATE TOVREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_link_libraries(bench_desktop_figures PRIVATE tovrel_desktop tovrel_engine)
add_dependencies(bench_desktop_figures tovrel-automation tovrel-server)
