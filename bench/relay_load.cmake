# bench_relay_load: starts tovrel-server, opens device pairs over WSS on
# loopback and prints forwarding throughput, latency and memory per connection.
add_executable(bench_relay_load ${CMAKE_CURRENT_LIST_DIR}/relay_load.cpp)
target_link_libraries(bench_relay_load PRIVATE tovrel_relay_test_client nlohmann_json::nlohmann_json)
target_compile_definitions(bench_relay_load PRIVATE TOVREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(bench_relay_load tovrel-server)
