# Screen sharing figures between two engines through a local server.
add_executable(engine_share_bench ${CMAKE_CURRENT_LIST_DIR}/engine_share_bench.cpp)
target_link_libraries(engine_share_bench PRIVATE tovrel_engine tovrel_server_net X11::X11)
target_include_directories(engine_share_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_compile_definitions(engine_share_bench PRIVATE TOVREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
