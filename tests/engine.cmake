# Engine tests: sessions against a scripted relay (from core/net/), two engines paired
# through a real tovrel-server on a private X display, and the tovrel-engine program.
set(_engine_test_sources
  ${CMAKE_CURRENT_LIST_DIR}/engine/session_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/pair_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/engine_cli_test.cpp)
set(_engine_test_libs tovrel_engine tovrel_net_test_support tovrel_server_net libjpeg-turbo::turbojpeg X11::X11)
tovrel_add_test(engine_tests SOURCES ${_engine_test_sources} LIBS ${_engine_test_libs})
target_include_directories(engine_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/engine)
target_compile_definitions(engine_tests PRIVATE TOVREL_ENGINE_BIN="$<TARGET_FILE:tovrel-engine>")
add_dependencies(engine_tests tovrel-engine)
