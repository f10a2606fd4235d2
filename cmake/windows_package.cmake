# The Windows installer (NSIS, packaging/windows/tovrel.nsi) and a zip of the same programs,
# stripped, in <build>/packages: `cmake --build --preset windows --target windows_package`.
find_program(TOVREL_MAKENSIS makensis)
set(_stage ${CMAKE_BINARY_DIR}/package-stage)
set(_out ${CMAKE_BINARY_DIR}/packages)
set(_setup ${_out}/tovrel-${PROJECT_VERSION}-setup.exe)
set(_zip ${_out}/tovrel-${PROJECT_VERSION}-windows-x64.zip)
set(_programs $<TARGET_FILE:tovrel-engine>)
set(_deps tovrel-engine)
if(TARGET tovrel)
  list(APPEND _programs $<TARGET_FILE:tovrel>)
  list(APPEND _deps tovrel tovrel_main_page)
endif()
if(TOVREL_MAKENSIS)
  add_custom_target(windows_package
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${_stage}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_stage}/Tovrel ${_out}
    COMMAND ${CMAKE_STRIP} -o ${_stage}/Tovrel/tovrel-engine.exe $<TARGET_FILE:tovrel-engine>
    COMMAND "$<$<TARGET_EXISTS:tovrel>:${CMAKE_STRIP};-o;${_stage}/Tovrel/tovrel.exe;$<TARGET_FILE:tovrel>>"
    COMMAND "$<$<TARGET_EXISTS:tovrel>:${CMAKE_COMMAND};-E;copy_directory;${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/resources;${_stage}/Tovrel/resources>"
    COMMAND ${TOVREL_MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DSTAGE=${_stage}/Tovrel -DOUT=${_setup}
            ${PROJECT_SOURCE_DIR}/packaging/windows/tovrel.nsi
    COMMAND ${CMAKE_COMMAND} -E chdir ${_stage} ${CMAKE_COMMAND} -E tar cf ${_zip} --format=zip Tovrel
    DEPENDS ${_deps} ${PROJECT_SOURCE_DIR}/packaging/windows/tovrel.nsi
    COMMAND_EXPAND_LISTS
    COMMENT "Windows installer and zip in ${_out}")
endif()
