# What the Windows build is made of besides the project's sources: Boost.Asio and Beast,
# nlohmann/json, fmt and stb in their header-only modes, Boost.URL and spdlog compiled
# once from their own sources (src/boost_url.cpp, src/spdlog_sources.cpp), libwebp's
# decoder and demuxer linked statically, and the system's own libraries.
#
# The headers are those of the build machine (Debian's -dev packages), but never its
# whole include folder: a staging folder in the build tree links to just the five
# libraries' folders, so that no Linux system header can reach a Windows compile.
set(OSTRELO_HEADER_ROOT /usr/include CACHE PATH
    "Folder that holds the boost, nlohmann, spdlog, fmt and stb headers for the Windows build")
set(OSTRELO_STAGED_INCLUDE ${CMAKE_BINARY_DIR}/staged-include)
file(MAKE_DIRECTORY ${OSTRELO_STAGED_INCLUDE})
foreach(library boost nlohmann spdlog fmt stb)
  if(NOT IS_DIRECTORY ${OSTRELO_HEADER_ROOT}/${library})
    message(FATAL_ERROR "${OSTRELO_HEADER_ROOT}/${library} is missing: run scripts/install-deps.sh windows")
  endif()
  file(CREATE_LINK ${OSTRELO_HEADER_ROOT}/${library} ${OSTRELO_STAGED_INCLUDE}/${library} SYMBOLIC)
endforeach()

add_library(ostrelo_windows_headers INTERFACE)
target_include_directories(ostrelo_windows_headers SYSTEM INTERFACE ${OSTRELO_STAGED_INCLUDE})
# The libraries' file names that their failures carry (Boost's source locations) name
# their headers from the libraries' folder on, never a folder of the build machine.
target_compile_options(ostrelo_windows_headers INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-ffile-prefix-map=${OSTRELO_HEADER_ROOT}/=>
  $<$<COMPILE_LANGUAGE:CXX>:-ffile-prefix-map=${OSTRELO_STAGED_INCLUDE}/=>)
target_compile_definitions(ostrelo_windows_headers INTERFACE
  # Windows 10 and later; the smaller windows.h, which leaves winsock to Asio.
  _WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX
  # spdlog's definitions come from one unit of the build; fmt is header-only.
  SPDLOG_COMPILED_LIB FMT_HEADER_ONLY
  BOOST_ALL_NO_LIB)

# libwebp's decoder and demuxer for WebP frame grabs: static libraries cross-built from
# Debian's source package by scripts/install-webp-windows.sh (install-deps.sh windows
# runs it), with their own headers rather than the build machine's.
set(OSTRELO_WEBP_ROOT ${PROJECT_SOURCE_DIR}/third_party/libwebp-windows CACHE PATH
    "Folder of libwebp's decoder cross-built for Windows (include/, lib/)")
foreach(file include/webp/decode.h include/webp/demux.h lib/libwebpdemux.a lib/libwebpdecoder.a)
  if(NOT EXISTS ${OSTRELO_WEBP_ROOT}/${file})
    message(FATAL_ERROR "${OSTRELO_WEBP_ROOT}/${file} is missing: run scripts/install-deps.sh windows")
  endif()
endforeach()
add_library(ostrelo_windows_webp INTERFACE)
target_include_directories(ostrelo_windows_webp SYSTEM INTERFACE ${OSTRELO_WEBP_ROOT}/include)
# The demuxer calls into the decoder, so it comes first.
target_link_libraries(ostrelo_windows_webp INTERFACE
  ${OSTRELO_WEBP_ROOT}/lib/libwebpdemux.a ${OSTRELO_WEBP_ROOT}/lib/libwebpdecoder.a)

set(OSTRELO_DEPENDENCIES ostrelo_windows_headers ostrelo_windows_webp ws2_32 mswsock)  # sockets (Asio)
set(STB_INCLUDE_DIR ${OSTRELO_STAGED_INCLUDE})

set(OSTRELO_WINDOWS_LIBRARY_SOURCES
  ${PROJECT_SOURCE_DIR}/src/boost_url.cpp ${PROJECT_SOURCE_DIR}/src/spdlog_sources.cpp)
set_source_files_properties(${OSTRELO_WINDOWS_LIBRARY_SOURCES} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
