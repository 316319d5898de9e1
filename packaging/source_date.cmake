# Read by cpack before it makes a package: the time every archive in the
# package carries (its members, the files and folders in its tarballs), so
# that the same source gives the same bytes. CPack takes it from
# SOURCE_DATE_EPOCH, as Debian's reproducible builds do; one given in the
# environment wins. Otherwise it is the time of the commit checked out, or,
# outside a git checkout, the date of the changelog's entry.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  return()
endif()

set(kz_epoch "")
if(EXISTS "${CPACK_KZ_SOURCE_DIR}/.git")
  find_program(kz_git git)
  if(kz_git)
    execute_process(COMMAND ${kz_git} -C "${CPACK_KZ_SOURCE_DIR}" log -1 --format=%ct
                    OUTPUT_VARIABLE kz_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()
if(NOT kz_epoch MATCHES "^[0-9]+$")
  # The trailer line: " -- Maintainer <address>  Wed, 16 Dec 2026 12:00:00 +0000".
  set(kz_epoch "")
  file(STRINGS "${CPACK_KZ_CHANGELOG}" kz_trailer REGEX "^ -- .*>  " LIMIT_COUNT 1)
  if(kz_trailer MATCHES ">  (.+)$")
    execute_process(COMMAND date -d "${CMAKE_MATCH_1}" +%s
                    OUTPUT_VARIABLE kz_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()
if(kz_epoch MATCHES "^[0-9]+$")
  set(ENV{SOURCE_DATE_EPOCH} ${kz_epoch})
else()
  message(WARNING "No commit time and no changelog date: the packages carry the time they are made")
endif()
