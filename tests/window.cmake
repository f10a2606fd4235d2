# Window layer tests: real windows on a private Xvfb (one process per test case).
tovrel_add_test(window_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_test.cpp
  LIBS tovrel_window
  PROPERTIES TIMEOUT 120)
