# Tests of the shared primitives (the device service client's are in core/net/).
tovrel_add_test(json_writer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_writer_test.cpp LIBS tovrel_core)
tovrel_add_test(seal_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/seal_test.cpp LIBS tovrel_core)
tovrel_add_test(credentials_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/credentials_test.cpp
  LIBS tovrel_core tovrel_fake_service)
tovrel_add_test(client_options_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_options_test.cpp LIBS tovrel_core)
