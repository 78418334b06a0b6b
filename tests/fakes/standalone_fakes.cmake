# The loopback fakes as a library of their own, for the programs that serve them outside
# the test suite (tests/win32/host, bench/fakes): projects of their own, built with the
# machine's own compiler, that need nothing of the service's build. Such a project
# includes this file; its programs link ostrelo_loopback_fakes and are held to the same
# warnings.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)

add_library(ostrelo_loopback_fakes STATIC
  ${CMAKE_CURRENT_LIST_DIR}/loopback_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_certificate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fake_http_service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fake_connect_proxy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fake_voice_service.cpp)
target_include_directories(ostrelo_loopback_fakes PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(ostrelo_loopback_fakes PUBLIC -Wall -Wextra -Wpedantic -Werror)
target_link_libraries(ostrelo_loopback_fakes PUBLIC
  Boost::headers Boost::url OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json Threads::Threads)
