# The update server that the update request names, checked where it is set: the scheme and the
# host (with an optional port), nothing after them. The request's path "/cgi-bin/zt911022" is
# appended to it, so a trailing "/" or a path would double up in the URL every host asks for.
# The update loop (kdxhost update) speaks plain HTTP, the list's CRCs and the library's own
# checks guarding the data: the scheme is http://.
#
# Included by the build; also runs alone, for its test:
#   cmake -DKDX_UPDATE_SERVER=VALUE -P cmake/update_server.cmake
function(kdx_check_update_server value)
  set(host_name "[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?")
  set(host_ip6 "\\[[0-9A-Fa-f:.]+\\]")
  if(NOT value MATCHES "^http://(${host_name}|${host_ip6})(:[0-9]+)?$")
    message(FATAL_ERROR
      "KDX_UPDATE_SERVER is '${value}': it takes the scheme and host of the update server, "
      "http://HOST[:PORT], with no path and no trailing '/'; for example "
      "-DKDX_UPDATE_SERVER=http://updates.example.net:8080")
  endif()
  if(value MATCHES ":([0-9]+)$")
    if(CMAKE_MATCH_1 GREATER 65535 OR CMAKE_MATCH_1 EQUAL 0)
      message(FATAL_ERROR "KDX_UPDATE_SERVER is '${value}': a port is 1 to 65535")
    endif()
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  kdx_check_update_server("${KDX_UPDATE_SERVER}")
  message(STATUS "KDX_UPDATE_SERVER ${KDX_UPDATE_SERVER}: taken")
endif()
