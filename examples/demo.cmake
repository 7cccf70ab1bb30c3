# The demo: a LAN device and a viewer, and a device that logs in to a
# gateway and a peer-to-peer server, C programs on the public header and
# the shared library only (scripts/demo.sh runs them on loopback).
foreach(prog lan_device viewer dev_login)
  add_executable(${prog} ${CMAKE_CURRENT_LIST_DIR}/${prog}.c)
  set_target_properties(${prog} PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON)
  target_include_directories(${prog} PRIVATE ${PROJECT_SOURCE_DIR}/include ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(${prog} PRIVATE zep_link Threads::Threads)
endforeach()
