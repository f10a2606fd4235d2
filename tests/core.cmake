# Tests of the shared primitives.
add_library(tovrel_fake_service STATIC ${CMAKE_CURRENT_LIST_DIR}/support/fake_service.cpp)
target_include_directories(tovrel_fake_service PUBLIC ${CMAKE_CURRENT_LIST_DIR}/support)
target_link_libraries(tovrel_fake_service PUBLIC OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

tovrel_add_test(json_writer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_writer_test.cpp LIBS tovrel_core)
tovrel_add_test(seal_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/seal_test.cpp LIBS tovrel_core)
tovrel_add_test(service_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_client_test.cpp
  LIBS tovrel_core tovrel_fake_service)
tovrel_add_test(credentials_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/credentials_test.cpp
  LIBS tovrel_core tovrel_fake_service)
tovrel_add_test(client_options_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_options_test.cpp LIBS tovrel_core)
