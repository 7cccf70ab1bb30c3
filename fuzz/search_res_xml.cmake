zep_add_fuzz(search_res_xml SOURCE ${CMAKE_CURRENT_LIST_DIR}/search_res_xml_fuzz.cpp
             LIBS zep_discovery zep_link_core zep_util arq)
