# Window layer tests: real windows on a private Xvfb (one process per test case).
tovrel_add_test(window_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_test.cpp
  LIBS tovrel_window
  PROPERTIES TIMEOUT 120
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/window.lsan")

# WebDriver drives a stand-in program's main window; only builds with the automation mode.
if(TOVREL_AUTOMATION)
  add_executable(window_automation_probe ${CMAKE_CURRENT_LIST_DIR}/window_automation_probe.cpp)
  target_link_libraries(window_automation_probe PRIVATE tovrel_window)
  tovrel_add_test(window_automation_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_automation_test.cpp
    LIBS nlohmann_json::nlohmann_json
    PROPERTIES TIMEOUT 120
      ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/window.lsan")
  target_compile_definitions(window_automation_test PRIVATE
    TOVREL_AUTOMATION_PROBE="$<TARGET_FILE:window_automation_probe>")
  add_dependencies(window_automation_test window_automation_probe)
endif()
