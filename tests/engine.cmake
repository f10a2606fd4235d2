# Engine tests: the relay loop against a scripted relay, sessions, two engines paired
# through a real tovrel-server on a private X display, and the tovrel-engine program.
# One binary, so Beast (in the scripted relay) is linked once.
set(_engine_test_sources
  ${CMAKE_CURRENT_LIST_DIR}/engine/relay_standin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/relay_link_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/session_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/pair_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/engine_cli_test.cpp)
set(_engine_test_libs tovrel_engine tovrel_fake_service tovrel_server_net libjpeg-turbo::turbojpeg X11::X11)
tovrel_add_test(engine_tests SOURCES ${_engine_test_sources} LIBS ${_engine_test_libs})
tovrel_use_beast(engine_tests)
set_source_files_properties(
  ${CMAKE_CURRENT_LIST_DIR}/engine/relay_link_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/session_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/pair_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/engine_cli_test.cpp
  PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
target_include_directories(engine_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/engine)
target_compile_definitions(engine_tests PRIVATE TOVREL_ENGINE_BIN="$<TARGET_FILE:tovrel-engine>")
add_dependencies(engine_tests tovrel-engine)
