# What a Windows executable says about itself: the Windows it needs in its header
# (10.0: the service calls BCryptHash and WinHTTP's WebSocket, which older systems lack,
# so they refuse to start it instead of failing on a missing entry point), and a
# resource script compiled by windres with its application manifest (Windows 10 and 11,
# UTF-8 as the ANSI code page, long paths, no elevation), its version information and
# the project's icon (packaging/windows, drawn by tools/make_icon.py).
enable_language(RC)

set(OSTRELO_WINDOWS_RESOURCES ${PROJECT_SOURCE_DIR}/packaging/windows)

function(ostrelo_windows_identity executable description)
  set(OSTRELO_EXECUTABLE ${executable})
  set(OSTRELO_FILE_DESCRIPTION ${description})
  set(OSTRELO_MANIFEST ${CMAKE_BINARY_DIR}/identity/${executable}.manifest)
  set(OSTRELO_ICON ${OSTRELO_WINDOWS_RESOURCES}/ostrelo.ico)
  configure_file(${OSTRELO_WINDOWS_RESOURCES}/executable.manifest.in ${OSTRELO_MANIFEST} @ONLY)
  set(script ${CMAKE_BINARY_DIR}/identity/${executable}.rc)
  configure_file(${OSTRELO_WINDOWS_RESOURCES}/executable.rc.in ${script} @ONLY)
  set_source_files_properties(${script} PROPERTIES OBJECT_DEPENDS "${OSTRELO_MANIFEST};${OSTRELO_ICON}")
  target_sources(${executable} PRIVATE ${script})
  target_link_options(${executable} PRIVATE
    -Wl,--major-subsystem-version,10 -Wl,--minor-subsystem-version,0
    -Wl,--major-os-version,10 -Wl,--minor-os-version,0)
endfunction()
