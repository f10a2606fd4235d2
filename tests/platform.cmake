# Capture, JPEG and input injection; the display tests start a private Xvfb each.
tovrel_add_test(platform_keys_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform/input_keys_test.cpp
  LIBS tovrel_platform)
tovrel_add_test(platform_capture_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform/capture_test.cpp
  LIBS tovrel_platform X11::X11 X11::Xrandr libjpeg-turbo::turbojpeg)
tovrel_add_test(platform_input_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform/input_x11_test.cpp
  LIBS tovrel_platform X11::X11 X11::Xrandr PkgConfig::TOVREL_XKBCOMMON)
