# Connect by id over a LAN of network namespaces for a device already in the
# found table, beside a connect by address to the same device (no LAN step),
# interleaved; and the search traffic of an idle client. Needs root; built,
# and run by ctest only as a short smoke run.
if(TARGET zep_lan_net AND TARGET zep_lan_peer)
  add_executable(lan_bench ${CMAKE_CURRENT_LIST_DIR}/lan_bench.cpp)
  target_link_libraries(lan_bench PRIVATE zep_lan_net)
  target_compile_definitions(lan_bench PRIVATE ZEP_LAN_PEER="$<TARGET_FILE:zep_lan_peer>")
  add_dependencies(lan_bench zep_lan_peer)
  if(ZEP_BUILD_TESTS)
    add_test(NAME lan_bench_smoke COMMAND lan_bench 5 4000)
    set_tests_properties(lan_bench_smoke PROPERTIES TIMEOUT 120 SKIP_REGULAR_EXPRESSION "skipped"
                                   LABELS "process;netns;slow")
  endif()
endif()
