# The main page (resources/ui.html) checked in headless Chromium through playwright-core.
# scripts/install-deps installs Debian's chromium and the npm packages in tests/page.
find_program(TOVREL_NODE node)
if(TOVREL_NODE)
  add_test(NAME page.ui
    COMMAND ${TOVREL_NODE} --test ui.test.mjs
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/page)
  set_tests_properties(page.ui PROPERTIES
    TIMEOUT 180
    ENVIRONMENT "TOVREL_PAGE=${PROJECT_SOURCE_DIR}/resources/ui.html;TOVREL_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/page-screenshots")
else()
  add_test(NAME page.ui COMMAND sh -c "echo 'page tests: node is not installed; run scripts/install-deps' >&2; exit 1")
endif()
