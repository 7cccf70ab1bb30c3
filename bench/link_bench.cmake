# Link throughput and round trip between two processes, each beside the bare
# transport measured the same way in the same run. Built, not run by ctest
# except for a tiny smoke run.
add_executable(link_bench_peer ${CMAKE_CURRENT_LIST_DIR}/link_bench_peer.c)
target_include_directories(link_bench_peer PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(link_bench_peer PRIVATE zep_link Threads::Threads)

add_executable(link_bench_raw_peer ${CMAKE_CURRENT_LIST_DIR}/link_bench_peer.c)
target_compile_definitions(link_bench_raw_peer PRIVATE BENCH_RAW_ARQ=1)
target_include_directories(link_bench_raw_peer PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(link_bench_raw_peer PRIVATE arq Threads::Threads)
set_target_properties(link_bench_raw_peer PROPERTIES LINKER_LANGUAGE CXX)

add_executable(link_bench ${CMAKE_CURRENT_LIST_DIR}/link_bench.cpp)
target_compile_definitions(link_bench PRIVATE LINK_BENCH_PEER="$<TARGET_FILE:link_bench_peer>"
                                              LINK_BENCH_RAW_PEER="$<TARGET_FILE:link_bench_raw_peer>")
add_dependencies(link_bench link_bench_peer link_bench_raw_peer)
if(ZEP_BUILD_TESTS)
  add_test(NAME link_bench_smoke COMMAND link_bench 1 50)
  set_tests_properties(link_bench_smoke PROPERTIES TIMEOUT 120)
endif()
