# The session pieces the engine and the desktop client share.
tovrel_add_test(session_state_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_state_test.cpp
  LIBS tovrel_session_parts)
target_include_directories(session_state_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
