zep_add_fuzz(http_reply SOURCE ${CMAKE_CURRENT_LIST_DIR}/http_reply_fuzz.cpp LIBS zep_connect)
