zep_add_fuzz(link_parse_addr SOURCE ${CMAKE_CURRENT_LIST_DIR}/link_parse_addr_fuzz.cpp
             LIBS zep_api)
