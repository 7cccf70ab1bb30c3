zep_add_fuzz(link_hdr SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/link_hdr_fuzz.cpp
             LIBS zep_api)
