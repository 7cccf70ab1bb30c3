# The demo's programs: a LAN device, a device (role 0) that logs in at a
# gateway and answers a viewer, and the viewer; dev_login, a device that
# only logs in (bench/dev_idle.sh). C programs on the public header and the
# shared library only (scripts/demo.sh runs them on loopback).
foreach(prog lan_device device viewer dev_login)
  add_executable(${prog} ${CMAKE_CURRENT_LIST_DIR}/${prog}.c)
  set_target_properties(${prog} PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON)
  target_include_directories(${prog} PRIVATE ${PROJECT_SOURCE_DIR}/include ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(${prog} PRIVATE zep_link Threads::Threads)
endforeach()
