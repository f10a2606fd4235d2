# Per-frame cost of capture → scale → encode → seal on a private 1920×1080 X server,
# the static-screen case, and ffmpeg's x11grab → mjpeg on the same screen for comparison.
add_executable(bench_frame_pipeline ${CMAKE_CURRENT_LIST_DIR}/frame_pipeline.cpp)
target_link_libraries(bench_frame_pipeline PRIVATE tovrel_platform X11::X11 OpenSSL::Crypto Threads::Threads)
target_include_directories(bench_frame_pipeline PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
