# The header-only libraries the tool, the simulated kit and the tests use, each an INTERFACE
# target defined once here:
#   header_cli11        CLI11 (the command line)
#   header_json         nlohmann-json (plans, metadata, control messages, side files)
#   header_websocketpp  websocketpp on standalone asio (the live view's server and its tests)
# The cross compilers search only their own root, so the headers are looked up outside it
# and copied, once per build folder, into a folder of their own: putting the host's
# /usr/include on a cross compiler's path would bring the host's C library headers along.
set(header_only_root ${PROJECT_BINARY_DIR}/header_only)

function(quelbrin_header_only target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "FIND;COPY")
  set(folder ${header_only_root}/${target})
  foreach(entry IN LISTS arg_COPY)
    find_path(${target}_${entry}_found ${entry} PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH
      REQUIRED)
    if(NOT EXISTS ${folder}/${entry})
      file(COPY ${${target}_${entry}_found}/${entry} DESTINATION ${folder})
    endif()
  endforeach()
  add_library(${target} INTERFACE)
  target_include_directories(${target} SYSTEM INTERFACE ${folder})
endfunction()

quelbrin_header_only(header_cli11 COPY CLI)
quelbrin_header_only(header_json COPY nlohmann)
quelbrin_header_only(header_websocketpp COPY websocketpp asio asio.hpp)
# Standard C++ threads everywhere (websocketpp leaves them out on MinGW unless told).
target_compile_definitions(header_websocketpp INTERFACE ASIO_STANDALONE _WEBSOCKETPP_CPP11_STL_
  _WEBSOCKETPP_CPP11_THREAD_)
if(WIN32)
  target_compile_definitions(header_websocketpp INTERFACE _WIN32_WINNT=0x0601)
  target_link_libraries(header_websocketpp INTERFACE ws2_32 mswsock)
else()
  find_package(Threads REQUIRED)
  target_link_libraries(header_websocketpp INTERFACE Threads::Threads)
endif()
