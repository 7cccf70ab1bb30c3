zep_add_fuzz(search_req SOURCE ${CMAKE_CURRENT_LIST_DIR}/search_req_fuzz.cpp
             LIBS zep_discovery zep_link_core zep_util arq)
