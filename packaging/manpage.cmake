# Makes the manual page velkox(7) from docs/reference.md, in script mode:
#
#   cmake -DLOWDOWN=/usr/bin/lowdown -DREFERENCE=docs/reference.md
#         -DDATE=YYYY-MM-DD -DVERSION=X.Y.Z -DOUTPUT=velkox.7.gz -P manpage.cmake
#
# The reference is written for reading as Markdown; a manual page needs a NAME
# section that whatis and apropos can parse, so its first heading becomes NAME
# (with the one-line summary) and DESCRIPTION, and every other heading moves up
# a level: each function gets a section of its own. lowdown turns the tables
# into tbl(1) tables; their cells are set ragged right, because narrow cells
# cannot be justified without gaps and groff warns about each of them.

foreach(variable LOWDOWN REFERENCE DATE VERSION OUTPUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "manpage.cmake needs -D${variable}=...")
  endif()
endforeach()

file(READ "${REFERENCE}" text)
string(FIND "${text}" "\n" first_line_end)
string(SUBSTRING "${text}" 0 ${first_line_end} first_line)
if(NOT first_line MATCHES "^# ")
  message(FATAL_ERROR "${REFERENCE} must begin with its title, a '# ' heading")
endif()
string(SUBSTRING "${text}" ${first_line_end} -1 body)
set(source "# NAME\n\nvelkox - POP3 client functions for Regina REXX scripts\n\n# DESCRIPTION\n${body}")
get_filename_component(work "${OUTPUT}" DIRECTORY)
file(WRITE "${work}/velkox.7.md" "${source}")

execute_process(
  COMMAND "${LOWDOWN}" -s -Tman --nroff-nolinks
          -M title=velkox -M section=7 -M "date=${DATE}" -M "source=velkox ${VERSION}"
          -M "volume=velkox" -M shiftheadinglevelby=-1
          -o "${work}/velkox.7" "${work}/velkox.7.md"
  RESULT_VARIABLE rc ERROR_VARIABLE errors)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "lowdown could not make the manual page: ${errors}")
endif()

file(READ "${work}/velkox.7" page)
string(REGEX REPLACE "(\n\\.TH [^\n]*\n)" "\\1.ad l\n" page "${page}")
if(NOT page MATCHES "\n\\.ad l\n")
  message(FATAL_ERROR "lowdown's output has no .TH line")
endif()
file(WRITE "${work}/velkox.7" "${page}")

execute_process(COMMAND gzip -9 -n -c INPUT_FILE "${work}/velkox.7" OUTPUT_FILE "${OUTPUT}"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${work}/velkox.7")
endif()
