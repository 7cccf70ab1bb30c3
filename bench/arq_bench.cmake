# arq beside raw ENet (configured as arq configures it) and raw framed TCP,
# both ends in one process. Built, not run by ctest except for a short
# smoke run that still checks every message.
add_executable(arq_bench ${CMAKE_CURRENT_LIST_DIR}/arq_bench.cpp)
target_link_libraries(arq_bench PRIVATE arq PkgConfig::ENET Threads::Threads)
target_include_directories(arq_bench PRIVATE ${PROJECT_SOURCE_DIR})
if(ZEP_BUILD_TESTS)
  add_test(NAME arq_bench_smoke COMMAND arq_bench -r 1 -t 0.05)
  set_tests_properties(arq_bench_smoke PROPERTIES TIMEOUT 60 LABELS "process;slow")
  # Several measurements in one process: each must find its threads pinned
  # apart, not on the one CPU the first pinning left the caller on.
  add_test(NAME arq_bench_pinned_smoke COMMAND arq_bench -r 2 -t 0.05 -p tcp -s 1024 -P)
  set_tests_properties(arq_bench_pinned_smoke PROPERTIES TIMEOUT 60 SKIP_RETURN_CODE 77 LABELS process)
endif()
