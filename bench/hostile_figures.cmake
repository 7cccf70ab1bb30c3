# The attack tool and the good clients of hostile_figures.sh; the attacks are
# the tests' own (hostile_attacks), so they are built with the tests.
if(TARGET hostile_attacks)
  add_executable(hostile_peer ${CMAKE_CURRENT_LIST_DIR}/hostile_peer.cpp)
  target_link_libraries(hostile_peer PRIVATE arq hostile_attacks Threads::Threads)
  target_include_directories(hostile_peer PRIVATE ${PROJECT_SOURCE_DIR})

  add_executable(hostile_viewers ${CMAKE_CURRENT_LIST_DIR}/hostile_viewers.c)
  target_include_directories(hostile_viewers PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(hostile_viewers PRIVATE zep_link Threads::Threads)
endif()
