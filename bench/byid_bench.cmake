# Connect by device id through zep-peerd with the relay type forced (step
# timings, median and spread), and throughput through the relay beside a
# direct link to the same device. Built with the tests' programs; run by ctest
# only as a short smoke run.
if(TARGET zep_peer AND TARGET zep_peerd_launch)
  add_executable(byid_bench_peer ${CMAKE_CURRENT_LIST_DIR}/byid_bench_peer.c)
  target_include_directories(byid_bench_peer PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(byid_bench_peer PRIVATE zep_link Threads::Threads)

  add_executable(byid_bench ${CMAKE_CURRENT_LIST_DIR}/byid_bench.cpp)
  target_include_directories(byid_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(byid_bench PRIVATE zep_peerd_launch zep_testkit)
  target_compile_definitions(byid_bench PRIVATE ZEP_PEER_PROGRAM="$<TARGET_FILE:zep_peer>"
                                               BYID_BENCH_PEER="$<TARGET_FILE:byid_bench_peer>")
  add_dependencies(byid_bench zep_peer byid_bench_peer)
  if(ZEP_BUILD_TESTS)
    add_test(NAME byid_bench_smoke COMMAND byid_bench 3 4 2)
    set_tests_properties(byid_bench_smoke PROPERTIES TIMEOUT 120 LABELS "process;slow")
  endif()
endif()
