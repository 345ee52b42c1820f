# What `cmake --install` and the Debian package put where.
#
# cmake --install (components "local" and "doc"): the library into
#   <prefix>/${VELKOX_ADDON_DIR} (/usr/local/lib by default), the
#   documentation into <prefix>/share/doc/velkox. After installing into the
#   running system it refreshes the dynamic loader's cache, through which
#   Regina finds a library in /usr/local/lib (see loader_cache.cmake).
# The .deb (components "deb" and "doc", built by CPack): the library into
#   Regina's own add-on folder, which Regina searches before the loader, and
#   the documentation, copyright and changelog into /usr/share/doc/velkox.
#   dpkg owns these files; nothing else should write there.

set(VELKOX_LIBRARY_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(VELKOX_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/velkox")

if(VELKOX_ADDON_DIR STREQUAL REGINA_BUILTIN_ADDON_DIR)
  message(WARNING "VELKOX_ADDON_DIR is Regina's own add-on folder, which belongs to the "
                  "Debian package velkox: install there with that package (scripts/package.sh)")
endif()

install(TARGETS velkox LIBRARY DESTINATION "${VELKOX_ADDON_DIR}"
        PERMISSIONS ${VELKOX_LIBRARY_PERMISSIONS} COMPONENT local)
install(CODE "set(VELKOX_ADDON_DIR \"${VELKOX_ADDON_DIR}\")
include(\"${CMAKE_CURRENT_LIST_DIR}/loader_cache.cmake\")" COMPONENT local)

install(FILES README.md DESTINATION "${VELKOX_DOC_DIR}" COMPONENT doc)
install(DIRECTORY docs examples DESTINATION "${VELKOX_DOC_DIR}" COMPONENT doc
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The package installs with the prefix /usr: the add-on folder relative to it.
set(VELKOX_PACKAGE_PREFIX /usr)
file(RELATIVE_PATH VELKOX_PACKAGE_ADDON_DIR "${VELKOX_PACKAGE_PREFIX}" "${REGINA_BUILTIN_ADDON_DIR}")
if(VELKOX_PACKAGE_ADDON_DIR MATCHES "^\\.\\./")
  message(FATAL_ERROR "Regina's add-on folder ${REGINA_BUILTIN_ADDON_DIR} is not under "
                      "${VELKOX_PACKAGE_PREFIX}: the Debian package cannot be laid out")
endif()
install(TARGETS velkox LIBRARY DESTINATION "${VELKOX_PACKAGE_ADDON_DIR}"
        PERMISSIONS ${VELKOX_LIBRARY_PERMISSIONS} COMPONENT deb EXCLUDE_FROM_ALL)
# A stripping install (CPack strips) also drops the compilers' .comment
# section, as Debian's own package builds do.
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VELKOX_PACKAGE_ADDON_DIR}/libvelkox.so\"
    RESULT_VARIABLE velkox_rc)
  if(NOT velkox_rc EQUAL 0)
    message(FATAL_ERROR \"objcopy could not remove the .comment section\")
  endif()
endif()" COMPONENT deb EXCLUDE_FROM_ALL)

include(${CMAKE_CURRENT_LIST_DIR}/debian.cmake)
