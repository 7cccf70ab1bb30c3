# A fleet of device processes (the dev_login example) against zep-peerd,
# restarted under them: registrations per second after the restart. Built
# with the tests' programs; ctest runs only a short smoke form (a few
# devices, no restart).
if(TARGET zep_peerd_launch AND TARGET zep_http_fixture AND TARGET dev_login)
  add_executable(fleet_bench ${CMAKE_CURRENT_LIST_DIR}/fleet_bench.cpp)
  target_include_directories(fleet_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(fleet_bench PRIVATE zep_peerd_launch zep_http_fixture Threads::Threads)
  target_compile_definitions(fleet_bench PRIVATE FLEET_DEVICE="$<TARGET_FILE:dev_login>")
  add_dependencies(fleet_bench dev_login)
  if(ZEP_BUILD_TESTS)
    add_test(NAME fleet_bench_smoke COMMAND fleet_bench --smoke)
    set_tests_properties(fleet_bench_smoke PROPERTIES TIMEOUT 120 LABELS process)
  endif()
endif()
