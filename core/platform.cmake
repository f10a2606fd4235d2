# Screen capture, JPEG encoding and input injection. Platform code lives in the *_x11
# files; the rest only sees the interfaces in capture.hpp and input_backend.hpp.
pkg_check_modules(TOVREL_XKBCOMMON REQUIRED IMPORTED_TARGET GLOBAL xkbcommon)

add_library(tovrel_platform STATIC
  ${CMAKE_CURRENT_LIST_DIR}/jpeg_encoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/screen_jpeg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input_keys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input_injector.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11_display.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11_capture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input_x11.cpp)
target_include_directories(tovrel_platform PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tovrel_platform
  PUBLIC nlohmann_json::nlohmann_json
  PRIVATE X11::X11 X11::Xext X11::Xtst X11::Xrandr X11::Xdamage X11::Xfixes
          libjpeg-turbo::turbojpeg ${YUV_LIBRARY} PkgConfig::TOVREL_XKBCOMMON Threads::Threads)
