# From ZEP_UpdatePeerInfo to on_dev_login against zep-peerd, beside the bare
# exchange. Needs zep-peerd, which the test build makes.
if(TARGET zep_peerd_launch)
  add_executable(dev_login_bench ${CMAKE_CURRENT_LIST_DIR}/dev_login_bench.cpp)
  target_include_directories(dev_login_bench PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(dev_login_bench PRIVATE zep_link zep_util zep_peerd_launch peerd_wire arq Threads::Threads)
  add_test(NAME dev_login_bench_smoke COMMAND dev_login_bench 2)
  set_tests_properties(dev_login_bench_smoke PROPERTIES TIMEOUT 120 LABELS "process;slow")
endif()
