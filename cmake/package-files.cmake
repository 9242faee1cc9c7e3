# Run by CPack after the install into its staging tree and before the package is made
# (CPACK_PRE_BUILD_SCRIPTS), for the files that belong to one kind of package only.
#
# DEB: each package gets the /usr/share/doc/<package>/changelog.Debian.gz Debian asks of every
# package (and the copyright file, from the tree's LICENSE when there is one).
# TGZ: the archive unpacks anywhere, so its systemd unit names the program without a folder;
# systemd looks for it in /usr/local/bin, /usr/bin and the other standard folders.

if(CPACK_GENERATOR STREQUAL "DEB")
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(_zorv_stamp_epoch $ENV{SOURCE_DATE_EPOCH})
  else()
    string(TIMESTAMP _zorv_stamp_epoch "%s" UTC)
  endif()
  # RFC 5322 date in English, as the changelog wants it, whatever the locale.
  execute_process(COMMAND date -u -R -d @${_zorv_stamp_epoch} OUTPUT_VARIABLE _zorv_date
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  foreach(_zorv_component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER ${_zorv_component} _zorv_upper)
    set(_zorv_package ${CPACK_DEBIAN_${_zorv_upper}_PACKAGE_NAME})
    set(_zorv_doc "${CPACK_TEMPORARY_DIRECTORY}/${_zorv_component}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/${_zorv_package}")
    file(MAKE_DIRECTORY "${_zorv_doc}")
    file(WRITE "${_zorv_doc}/changelog.Debian"
"${_zorv_package} (${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}) unstable; urgency=medium

  * zorvapi ${CPACK_PACKAGE_VERSION}; its changes are in CHANGELOG.md
    (/usr/share/doc/zorvapi/ of libzorvapi-dev).

 -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${_zorv_date}
")
    execute_process(COMMAND gzip -9nf "${_zorv_doc}/changelog.Debian" COMMAND_ERROR_IS_FATAL ANY)
    if(CPACK_ZORV_LICENSE_FILE)
      configure_file("${CPACK_ZORV_LICENSE_FILE}" "${_zorv_doc}/copyright" COPYONLY)
    endif()
  endforeach()
elseif(CPACK_GENERATOR STREQUAL "TGZ")
  file(GLOB_RECURSE _zorv_units "${CPACK_TEMPORARY_DIRECTORY}/*/zorvnet@.service")
  foreach(_zorv_unit IN LISTS _zorv_units)
    file(READ "${_zorv_unit}" _zorv_text)
    string(REGEX REPLACE "\nExecStart=[^\n ]*/zorvnet " "\nExecStart=zorvnet " _zorv_text "${_zorv_text}")
    file(WRITE "${_zorv_unit}" "${_zorv_text}")
  endforeach()
endif()
