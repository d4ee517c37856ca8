# Writes the manual page of the exporter from its own --help-man output:
#   cmake -DBINARY=<exporter> -DOUTPUT=<page> -DSUMMARY=<one line> -DTEMPLATE=<page.in>
#         -DVERSION=<version> -DGZIP=<gzip> -P manpage.cmake
# leaves <page> and <page>.gz (compressed as Debian expects: best, no name or
# time stamp, so the result is reproducible).
#
# The program's NAME section carries only its name. whatis, apropos and
# lexgrog read "name \- summary" there, so the summary is added. The name,
# synopsis and options are the program's own text, placed into the template
# at @HEADER@ and @OPTIONS@; the template adds the description, the
# configuration file, files, exit status, signals and references.
execute_process(COMMAND ${BINARY} --help-man
                OUTPUT_VARIABLE page
                ERROR_QUIET
                RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT page MATCHES "^\\.TH ")
  message(FATAL_ERROR "${BINARY} --help-man did not write a manual page (status ${status})")
endif()

# Replaces `old` by `new` in the page, and stops when the program's output
# no longer holds `old` (`what` names it), so that a change there is seen.
function(replace_in_page old new what)
  string(FIND "${page}" "${old}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "The ${what} of the --help-man output has changed; adapt ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  string(REPLACE "${old}" "${new}" result "${page}")
  set(page "${result}" PARENT_SCOPE)
endfunction()

replace_in_page(".SH \"NAME\"\nspacetally\n" ".SH \"NAME\"\nspacetally \\- ${SUMMARY}\n"
                "NAME section")
# The program's title line names the page and its section only; readers
# (mandoc warns) expect the date of the page and the version it describes.
# The date is the build's, or SOURCE_DATE_EPOCH's where a reproducible build
# sets it.
string(TIMESTAMP date "%Y-%m-%d" UTC)
replace_in_page(".TH spacetally 1\n" ".TH spacetally 1 ${date} \"spacetally ${VERSION}\"\n"
                "title line")
# The usage text must stay as it is, but what it says of --insecure (a
# certificate switch) is not what the switch does here.
replace_in_page("Ignore server certificate if using https, Default: false."
                "Logs a warning at start and does nothing else: no scan and no connection depends on it."
                "--insecure text")

set(options_at ".SH \"OPTIONS\"\n")
string(FIND "${page}" "${options_at}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "The --help-man output has no OPTIONS section; adapt ${CMAKE_CURRENT_LIST_FILE}")
endif()
string(SUBSTRING "${page}" 0 ${at} header)
string(SUBSTRING "${page}" ${at} -1 options)
string(REGEX REPLACE "\n$" "" header "${header}")
string(REGEX REPLACE "\n$" "" options "${options}")
file(READ ${TEMPLATE} template)
# The template's own comment lines stay out of the page.
string(REGEX REPLACE "^(\\.\\\\\"[^\n]*\n)+" "" template "${template}")
string(REPLACE "@HEADER@" "${header}" page "${template}")
string(REPLACE "@OPTIONS@" "${options}" page "${page}")

file(WRITE ${OUTPUT} "${page}")
execute_process(COMMAND ${GZIP} -9 -n -c
                INPUT_FILE ${OUTPUT}
                OUTPUT_FILE ${OUTPUT}.gz
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${OUTPUT}")
endif()
