# Link throughput and round trip between two processes, beside arq alone and
# the raw transports, each run by its own peer program the same way. Built,
# not run by ctest except for a short smoke run that still checks every
# message.
add_executable(link_bench_peer ${CMAKE_CURRENT_LIST_DIR}/bench_peer.cpp)
target_compile_definitions(link_bench_peer PRIVATE BENCH_PEER_LINK=1)
target_include_directories(link_bench_peer PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(link_bench_peer PRIVATE zep_link Threads::Threads)

add_executable(link_bench_arq_peer ${CMAKE_CURRENT_LIST_DIR}/bench_peer.cpp)
target_compile_definitions(link_bench_arq_peer PRIVATE BENCH_PEER_ARQ=1)
target_include_directories(link_bench_arq_peer PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(link_bench_arq_peer PRIVATE arq Threads::Threads)

add_executable(link_bench_raw_peer ${CMAKE_CURRENT_LIST_DIR}/bench_peer.cpp)
target_compile_definitions(link_bench_raw_peer PRIVATE BENCH_PEER_RAW=1)
target_link_libraries(link_bench_raw_peer PRIVATE PkgConfig::ENET Threads::Threads)

add_executable(link_bench ${CMAKE_CURRENT_LIST_DIR}/link_bench.cpp)
target_compile_definitions(link_bench PRIVATE BENCH_PEER_LINK="$<TARGET_FILE:link_bench_peer>"
                                              BENCH_PEER_ARQ="$<TARGET_FILE:link_bench_arq_peer>"
                                              BENCH_PEER_RAW="$<TARGET_FILE:link_bench_raw_peer>")
add_dependencies(link_bench link_bench_peer link_bench_arq_peer link_bench_raw_peer)
if(ZEP_BUILD_TESTS)
  add_test(NAME link_bench_smoke COMMAND link_bench -r 1 -t 0.05)
  set_tests_properties(link_bench_smoke PROPERTIES TIMEOUT 120 LABELS "process;slow")
endif()
