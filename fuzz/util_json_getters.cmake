zep_add_fuzz(util_json_getters SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/util_json_getters_fuzz.cpp LIBS zep_util)
