# Makes the manual page velkox(7) from docs/reference.md, in script mode:
#
#   cmake -DLOWDOWN=/usr/bin/lowdown -DREFERENCE=docs/reference.md
#         -DDATE=YYYY-MM-DD -DVERSION=X.Y.Z -DSUMMARY="what it is"
#         -DOUTPUT=velkox.7.gz -P manpage.cmake
#
# SUMMARY is the package's one-line summary, the NAME line's text.
#
# The reference is written for reading as Markdown; a manual page needs a NAME
# section that whatis and apropos can parse, so its first heading becomes NAME
# (with the one-line summary) and DESCRIPTION, and every other heading moves up
# a level: each function gets a section of its own. lowdown turns the tables
# into tbl(1) tables; their cells are set ragged right, because narrow cells
# cannot be justified without gaps and groff warns about each of them, and so
# is the rest of the page. Nothing is hyphenated: a hyphen groff put into an
# error text at a line end would be copied with it, and the text would no
# longer match. The man macros turn hyphenation back on after each example
# (.EE) from the register HY, so that is set to 0 as well as .nh given.

foreach(variable LOWDOWN REFERENCE DATE VERSION SUMMARY OUTPUT)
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
set(source "# NAME\n\nvelkox - ${SUMMARY}\n\n# DESCRIPTION\n${body}")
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
string(REGEX REPLACE "(\n\\.TH [^\n]*\n)" "\\1.ad l\n.nh\n.nr HY 0\n" page "${page}")
if(NOT page MATCHES "\n\\.ad l\n\\.nh\n")
  message(FATAL_ERROR "lowdown's output has no .TH line")
endif()
# Without hyphenation a name or error text longer than its table cell cannot
# be broken: in the tables' cells such words get break points that add no
# glyph (\:), inside CamelCase names (VelkoSendCommandLines), after "/", "@",
# "]" and a "," that no digit follows, after a "(" that
# follows a name, and after a "-" that groff would not break at by itself,
# one before "-", "<", "(" or "[" (-err-...-<host>). Escapes stay whole. A
# text broken there, or after one of its own hyphens, reads back whole when
# the lines are joined. Text outside the tables, requests and the tables'
# format lines stay as they are.
string(REPLACE ";" "@velkox-semicolon@" page "${page}")
string(REGEX MATCHALL "[^\n]*\n" lines "${page}")
set(page "")
set(in_format FALSE)
set(in_table FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^\\.TS")
    set(in_format TRUE)
  elseif(in_format)
    if(line MATCHES "\\.\n$")
      set(in_format FALSE)
      set(in_table TRUE)
    endif()
  elseif(line MATCHES "^\\.TE")
    set(in_table FALSE)
  elseif(in_table AND NOT line MATCHES "^[.']")
    string(REGEX REPLACE "([a-eg-z])([A-Z])" "\\1\\\\:\\2" line "${line}")
    string(REGEX REPLACE "([^\\\\][A-Za-z0-9])[(]([^ \n])" "\\1(\\\\:\\2" line "${line}")
    string(REGEX REPLACE "(,|/|@|])([^ 0-9\n])" "\\1\\\\:\\2" line "${line}")
    string(REGEX REPLACE "([^\\\\])-([-<([])" "\\1-\\\\:\\2" line "${line}")
  endif()
  string(APPEND page "${line}")
endforeach()
string(REPLACE "@velkox-semicolon@" ";" page "${page}")
file(WRITE "${work}/velkox.7" "${page}")

execute_process(COMMAND gzip -9 -n -c INPUT_FILE "${work}/velkox.7" OUTPUT_FILE "${OUTPUT}"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${work}/velkox.7")
endif()
