zep_add_fuzz(ngw_answer SOURCE ${CMAKE_CURRENT_LIST_DIR}/ngw_answer_fuzz.cpp LIBS zep_connect)
