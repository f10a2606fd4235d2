# bench_soak: one desktop-client session for N minutes with chat and files; prints figures.
add_executable(bench_soak ${CMAKE_CURRENT_LIST_DIR}/soak.cpp ${CMAKE_CURRENT_LIST_DIR}/soak_client.cpp)
target_include_directories(bench_soak PRIVATE ${PROJECT_SOURCE_DIR}/tests/support ${PROJECT_SOURCE_DIR}/tests/faults
  ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(bench_soak PRIVATE TOVREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  TOVREL_ENGINE_BIN="$<TARGET_FILE:tovrel-engine>" TOVREL_SERVER_BIN="$<TARGET_FILE:tovrel-server>"
  TOVREL_SERVICE_HOST="${TOVREL_SERVICE_HOST}")
target_link_libraries(bench_soak PRIVATE tovrel_desktop X11::X11 libjpeg-turbo::turbojpeg)
add_dependencies(bench_soak tovrel-server)
