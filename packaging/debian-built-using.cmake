# CPack's script after it has made the Debian packages (CPACK_POST_BUILD_SCRIPTS):
# the packages that carry OpenSSL's libcrypto (CPACK_VO_OPENSSL_PACKAGES)
# get a Built-Using field naming the OpenSSL source package and version
# they were built with (CPACK_VO_OPENSSL_BUILT_USING, a file the build
# wrote), which CPack cannot write itself: each is unpacked and built again
# with dpkg-deb, its files, scripts and their modes as CPack made them.
file(READ "${CPACK_VO_OPENSSL_BUILT_USING}" built_using)
string(STRIP "${built_using}" built_using)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  execute_process(COMMAND dpkg-deb -f "${deb}" Package
                  OUTPUT_VARIABLE package OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  if(NOT package IN_LIST CPACK_VO_OPENSSL_PACKAGES)
    continue()
  endif()
  if(built_using STREQUAL "")
    message(FATAL_ERROR "${package} carries OpenSSL's libcrypto, but dpkg does not know which "
                        "OpenSSL the build used (see ${CPACK_VO_OPENSSL_BUILT_USING})")
  endif()
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  file(READ "${tree}/DEBIAN/control" control)
  if(control MATCHES "\nBuilt-Using:")
    message(FATAL_ERROR "${package} has a Built-Using field already")
  endif()
  # CPack ends the control file with an empty line, which would begin another
  # paragraph.
  string(STRIP "${control}" control)
  string(APPEND control "\nBuilt-Using: ${built_using}\n")
  file(WRITE "${tree}/DEBIAN/control" "${control}")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -b "${tree}" "${deb}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
  message(STATUS "${package}: Built-Using: ${built_using}")
endforeach()
