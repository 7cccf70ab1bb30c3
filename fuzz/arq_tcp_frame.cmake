zep_add_fuzz(arq_tcp_frame SOURCE ${CMAKE_CURRENT_LIST_DIR}/arq_tcp_frame_fuzz.cpp LIBS arq)
