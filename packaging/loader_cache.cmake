# Runs at the end of `cmake --install`, with VELKOX_ADDON_DIR set to the
# library's folder as configured. Regina tries $REGINA_ADDON_DIR, then its
# own add-on folder, then dlopen("libvelkox.so"), which finds a library in
# /usr/local/lib only through the loader's cache (/etc/ld.so.cache). When the
# library went into the running system (no DESTDIR) and its folder is one the
# loader's configuration lists, this rebuilds that cache with ldconfig, so
# that scripts load velkox without setting a variable.

if(IS_ABSOLUTE "${VELKOX_ADDON_DIR}")
  set(_velkox_dir "${VELKOX_ADDON_DIR}")
else()
  set(_velkox_dir "${CMAKE_INSTALL_PREFIX}/${VELKOX_ADDON_DIR}")
endif()
get_filename_component(_velkox_dir "${_velkox_dir}" ABSOLUTE)

if(NOT "$ENV{DESTDIR}" STREQUAL "")
  message(STATUS "Installed into DESTDIR: the loader's cache is left alone")
  return()
endif()

find_program(_velkox_ldconfig ldconfig PATHS /usr/sbin /sbin)
if(NOT _velkox_ldconfig)
  message(STATUS "No ldconfig: scripts find ${_velkox_dir}/libvelkox.so with "
                 "REGINA_ADDON_DIR=${_velkox_dir}")
  return()
endif()

# The folders the loader's configuration lists (-N: no cache is written).
execute_process(COMMAND "${_velkox_ldconfig}" -N -v -X
                OUTPUT_VARIABLE _velkox_scan ERROR_QUIET RESULT_VARIABLE _velkox_rc)
string(REGEX MATCHALL "(^|\n)/[^:\n]*:" _velkox_dirs "${_velkox_scan}")
set(_velkox_listed FALSE)
foreach(_velkox_entry IN LISTS _velkox_dirs)
  string(REGEX REPLACE "^\n?(.*):$" "\\1" _velkox_entry "${_velkox_entry}")
  get_filename_component(_velkox_entry "${_velkox_entry}" REALPATH)
  get_filename_component(_velkox_real "${_velkox_dir}" REALPATH)
  if(_velkox_entry STREQUAL _velkox_real)
    set(_velkox_listed TRUE)
  endif()
endforeach()

if(NOT _velkox_listed)
  message(STATUS "${_velkox_dir} is not a folder the loader searches: scripts find "
                 "libvelkox.so there with REGINA_ADDON_DIR=${_velkox_dir}")
  return()
endif()

execute_process(COMMAND "${_velkox_ldconfig}" RESULT_VARIABLE _velkox_rc ERROR_VARIABLE _velkox_err)
if(_velkox_rc EQUAL 0)
  message(STATUS "Ran ldconfig: scripts load ${_velkox_dir}/libvelkox.so without a variable")
else()
  message(WARNING "ldconfig failed (${_velkox_err}): run it as root so that scripts find "
                  "${_velkox_dir}/libvelkox.so")
endif()
