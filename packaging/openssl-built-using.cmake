# cmake -DLIBRARY=<libcrypto.a> -DOUTPUT=<file> -DREADME_IN=<template>
#       -DREADME=<file> -P openssl-built-using.cmake
#
# Writes the Debian source package and version that LIBRARY, the static
# libcrypto the module and the simulated token carry, comes from, in the
# form of a Built-Using field ("openssl (= 3.0.19-1~deb12u2)"), and the
# packages' README.Debian, which names it. Empty where dpkg does not know
# the file: the packages are then refused (debian-built-using.cmake).
set(source "")
get_filename_component(real "${LIBRARY}" REALPATH)
foreach(path IN ITEMS "${LIBRARY}" "${real}")
  execute_process(COMMAND dpkg-query -S "${path}"
                  OUTPUT_VARIABLE owner RESULT_VARIABLE status ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  # "libssl-dev:amd64: /usr/lib/x86_64-linux-gnu/libcrypto.a"
  if(status EQUAL 0 AND owner MATCHES "^([^ ,]+): ")
    execute_process(COMMAND dpkg-query -W "-f=\${source:Package} (= \${source:Version})"
                            "${CMAKE_MATCH_1}"
                    OUTPUT_VARIABLE source RESULT_VARIABLE status ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT status EQUAL 0 OR NOT source MATCHES "^[a-z0-9][a-z0-9.+-]+ \\(= [^ )]+\\)$")
      set(source "")
    endif()
    break()
  endif()
endforeach()
if(source STREQUAL "")
  message(WARNING "dpkg does not know where ${LIBRARY} comes from: the Debian packages cannot name it")
  set(VO_OPENSSL_BUILT_USING "an OpenSSL whose Debian package is not known")
else()
  set(VO_OPENSSL_BUILT_USING "${source}")
endif()
configure_file("${README_IN}" "${README}" @ONLY)
file(WRITE "${OUTPUT}" "${source}")
