# The Debian package velkox, built by CPack: `bash scripts/package.sh`, or
# `cpack` in a build folder. Its version is the project's; its changelog is
# made from CHANGELOG.md; its dependencies are worked out by dpkg-shlibdeps
# from the libraries that libvelkox.so links against.

set(VELKOX_MAINTAINER "velkox developers <velkox@velkox.org>" CACHE STRING
    "Maintainer of the Debian package: name <address>")

# --- /usr/share/doc/velkox/changelog.gz from CHANGELOG.md ------------------
# CHANGELOG.md has a section per version, newest first:
#   ## 1.1.0 (2026-12-22 06:00)        release date and time, UTC
#   - what it brought, continued on lines
#     that begin with two spaces
# Each becomes a Debian changelog entry. The newest must be the project's
# version, so that the package never ships a changelog that ends early, and
# each entry must be later than the one below it. A section headed
#   ## 1.3.0 (unreleased)
# above them collects what the next version brings; it is left out until it
# gets its date.

function(velkox_weekday year month day out)
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR index "${month} - 1")
  list(GET offsets ${index} offset)
  if(month LESS 3)
    math(EXPR year "${year} - 1")
  endif()
  math(EXPR n "(${year} + ${year} / 4 - ${year} / 100 + ${year} / 400 + ${offset} + ${day}) % 7")
  set(names Sun Mon Tue Wed Thu Fri Sat)
  list(GET names ${n} name)
  set(${out} ${name} PARENT_SCOPE)
endfunction()

function(velkox_debian_changelog markdown output)
  file(STRINGS "${markdown}" lines)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  set(heading "^## ([0-9]+\\.[0-9]+\\.[0-9]+) \\(([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9]) ([0-9][0-9]:[0-9][0-9])\\)$")
  set(text "")
  set(first_version "")
  set(later_stamp "")
  set(trailer "")
  set(unreleased FALSE)
  foreach(line IN LISTS lines)
    if(line MATCHES "^## [0-9]+\\.[0-9]+\\.[0-9]+ \\(unreleased\\)$")
      if(first_version OR unreleased)
        message(FATAL_ERROR "${markdown}: only the newest section may be unreleased, not '${line}'")
      endif()
      set(unreleased TRUE)
    elseif(line MATCHES "${heading}")
      set(version ${CMAKE_MATCH_1})
      set(year ${CMAKE_MATCH_2})
      set(stamp "${CMAKE_MATCH_2}${CMAKE_MATCH_3}${CMAKE_MATCH_4}${CMAKE_MATCH_5}")
      string(REPLACE ":" "" stamp "${stamp}")
      if(later_stamp AND NOT stamp LESS later_stamp)
        message(FATAL_ERROR "${markdown}: version ${version} is not older than the version above it")
      endif()
      set(later_stamp ${stamp})
      math(EXPR month "${CMAKE_MATCH_3}")
      math(EXPR day "${CMAKE_MATCH_4}")
      math(EXPR month_index "${month} - 1")
      list(GET months ${month_index} month_name)
      velkox_weekday(${year} ${month} ${day} weekday)
      string(APPEND text "${trailer}velkox (${version}) stable; urgency=medium\n\n")
      set(trailer "\n -- ${VELKOX_MAINTAINER}  ${weekday}, ${CMAKE_MATCH_4} ${month_name} ${year} ${CMAKE_MATCH_5}:00 +0000\n\n")
      if(NOT first_version)
        set(first_version ${version})
      endif()
    elseif(line MATCHES "^## ")
      message(FATAL_ERROR "${markdown}: a version heading reads '## X.Y.Z (YYYY-MM-DD HH:MM)', not '${line}'")
    elseif(trailer AND line MATCHES "^- (.*)$")
      string(APPEND text "  * ${CMAKE_MATCH_1}\n")
    elseif(trailer AND line MATCHES "^  +(.*)$")
      string(APPEND text "    ${CMAKE_MATCH_1}\n")
    endif()
  endforeach()
  if(NOT first_version STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "${markdown} begins with version '${first_version}', the project is "
                        "${PROJECT_VERSION}: say in CHANGELOG.md what ${PROJECT_VERSION} brings")
  endif()
  string(APPEND text "${trailer}")
  string(REGEX REPLACE "\n\n$" "\n" text "${text}")
  file(WRITE "${output}.tmp" "${text}")
  execute_process(COMMAND gzip -9 -n -c INPUT_FILE "${output}.tmp" OUTPUT_FILE "${output}"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${output}.tmp")
  endif()
endfunction()

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/CHANGELOG.md")
velkox_debian_changelog("${PROJECT_SOURCE_DIR}/CHANGELOG.md" "${PROJECT_BINARY_DIR}/debian/changelog.gz")

install(FILES "${PROJECT_BINARY_DIR}/debian/changelog.gz" "${CMAKE_CURRENT_LIST_DIR}/copyright"
        DESTINATION "${VELKOX_DOC_DIR}" COMPONENT deb EXCLUDE_FROM_ALL)

# The one-line summary: the package's, and the NAME line of the manual page.
set(VELKOX_SUMMARY "POP3 and SMTP mail client functions for Regina REXX scripts")

# --- /usr/share/man/man7/velkox.7.gz from docs/reference.md ----------------
# Made by lowdown (scripts/package.sh installs it) when the package is built:
# the target velkox_manpage, which scripts/package.sh builds with the library.
# Dated with the release of the newest version in CHANGELOG.md.

file(STRINGS "${PROJECT_SOURCE_DIR}/CHANGELOG.md" _velkox_release REGEX "^## [0-9.]+ \\([0-9]" LIMIT_COUNT 1)
string(REGEX REPLACE "^## [0-9.]+ \\(([0-9-]+) .*$" "\\1" VELKOX_RELEASE_DATE "${_velkox_release}")
find_program(VELKOX_LOWDOWN lowdown DOC "lowdown, which makes the manual page from docs/reference.md")
set(VELKOX_MANPAGE "${PROJECT_BINARY_DIR}/debian/man/velkox.7.gz")
if(VELKOX_LOWDOWN)
  add_custom_command(
    OUTPUT "${VELKOX_MANPAGE}"
    COMMAND "${CMAKE_COMMAND}" "-DLOWDOWN=${VELKOX_LOWDOWN}"
            "-DREFERENCE=${PROJECT_SOURCE_DIR}/docs/reference.md" "-DDATE=${VELKOX_RELEASE_DATE}"
            "-DVERSION=${PROJECT_VERSION}" "-DSUMMARY=${VELKOX_SUMMARY}" "-DOUTPUT=${VELKOX_MANPAGE}"
            -P "${CMAKE_CURRENT_LIST_DIR}/manpage.cmake"
    DEPENDS "${PROJECT_SOURCE_DIR}/docs/reference.md" "${CMAKE_CURRENT_LIST_DIR}/manpage.cmake"
            "${PROJECT_SOURCE_DIR}/CHANGELOG.md"
    COMMENT "Making the manual page velkox(7) from docs/reference.md"
    VERBATIM)
  add_custom_target(velkox_manpage DEPENDS "${VELKOX_MANPAGE}")
else()
  add_custom_target(velkox_manpage
    COMMAND "${CMAKE_COMMAND}" -E echo "lowdown is needed for the manual page: apt-get install lowdown"
    COMMAND "${CMAKE_COMMAND}" -E false
    VERBATIM)
endif()
file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/debian/man")
install(FILES "${VELKOX_MANPAGE}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man7"
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT deb EXCLUDE_FROM_ALL)

# --- CPack ------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velkox)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${VELKOX_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${VELKOX_SUMMARY}")
set(CPACK_PACKAGE_DESCRIPTION
"velkox is a function package for Regina REXX: a script loads it with
RxFuncAdd, logs in to a POP3 mail server (TLS verified, USER/PASS, APOP,
AUTH PLAIN, XOAUTH2, OAUTHBEARER), sends commands and gets the replies
back, fetches lists of messages pipelined into mailbox files, Maildirs or
an MDA, reads raw replies, sends mail through an SMTP submission server
(STARTTLS or TLS, AUTH, PIPELINING, CHUNKING) or with XTND XMIT, traces
the conversation with its secrets hidden and takes turns with other
scripts through lock files.

The library goes into Regina's own add-on folder, so scripts run with
/usr/bin/regina find it without a search path.")
set(CPACK_PACKAGING_INSTALL_PREFIX "${VELKOX_PACKAGE_PREFIX}")
# Only what belongs in the package: not the "local" component of cmake --install.
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${PROJECT_BINARY_DIR};velkox;deb;/"
    "${PROJECT_BINARY_DIR};velkox;doc;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION interpreters)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps adds the libraries that libvelkox.so links against. Regina
# searches the add-on folder of its own major.minor version only, so the
# package also needs a libregina3 of that version.
string(REGEX MATCH "^[0-9]+\\.[0-9]+" VELKOX_REGINA_MINOR "${REGINA_VERSION}")
string(REGEX REPLACE "^([0-9]+)\\.([0-9]+)$" "\\2" _velkox_minor "${VELKOX_REGINA_MINOR}")
string(REGEX REPLACE "^([0-9]+)\\.([0-9]+)$" "\\1" _velkox_major "${VELKOX_REGINA_MINOR}")
math(EXPR _velkox_next "${_velkox_minor} + 1")
# libcurl4 (OAuth 2.0's HTTPS) comes in through dpkg-shlibdeps as well; it
# is named here so that the package says it even where the library's
# symbols file is missing.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libregina3 (>= ${VELKOX_REGINA_MINOR}), libregina3 (<< ${_velkox_major}.${_velkox_next}~), libcurl4 (>= 7.85)")
# Scripts run under /usr/bin/regina; /usr/bin/rexx cannot load packages.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS regina-rexx)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
