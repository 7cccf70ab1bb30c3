zep_add_fuzz(stun_parse SOURCE ${CMAKE_CURRENT_LIST_DIR}/stun_parse.cpp LIBS zep_util)
