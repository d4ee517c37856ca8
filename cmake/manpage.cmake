# Writes the manual page of the exporter from its own --help-man output:
#   cmake -DBINARY=<exporter> -DOUTPUT=<page> -DSUMMARY=<one line> -DGZIP=<gzip> -P manpage.cmake
# leaves <page> and <page>.gz (compressed as Debian expects: best, no name or
# time stamp, so the result is reproducible).
#
# The program's NAME section carries only its name. whatis, apropos and
# lexgrog read "name \- summary" there, so the summary is added; everything
# else is the program's own text.
execute_process(COMMAND ${BINARY} --help-man
                OUTPUT_VARIABLE page
                ERROR_QUIET
                RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT page MATCHES "^\\.TH ")
  message(FATAL_ERROR "${BINARY} --help-man did not write a manual page (status ${status})")
endif()

set(name_section ".SH \"NAME\"\nspacetally\n")
string(FIND "${page}" "${name_section}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "The NAME section of the --help-man output has changed; adapt ${CMAKE_CURRENT_LIST_FILE}")
endif()
string(REPLACE "${name_section}" ".SH \"NAME\"\nspacetally \\- ${SUMMARY}\n" page "${page}")

file(WRITE ${OUTPUT} "${page}")
execute_process(COMMAND ${GZIP} -9 -n -c
                INPUT_FILE ${OUTPUT}
                OUTPUT_FILE ${OUTPUT}.gz
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${OUTPUT}")
endif()
