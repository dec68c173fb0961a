# The flags every build of the project's own code gets: warnings (errors
# with VO_WERROR, as CI builds), and the hardening Debian builds its
# packages with (what dpkg-buildflags gives on Debian 12): the stack
# protector, _FORTIFY_SOURCE=2 where the code is optimised, read-only
# relocations bound at start (relro, BIND_NOW) and programs built as PIE.

option(VO_WERROR "Treat compiler warnings as errors" OFF)
option(VO_HARDEN "Build with Debian's hardening flags" ON)

add_compile_options(-Wall -Wextra)
if(VO_WERROR)
  add_compile_options(-Werror)
endif()

if(VO_HARDEN)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
  # glibc checks buffers only in optimised code (and warns without it);
  # the sanitizers check them themselves. A _FORTIFY_SOURCE from the
  # caller's flags gives way to this one.
  if(NOT (VO_SANITIZE OR VO_TSAN OR VO_FUZZ))
    add_compile_options(
      "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  endif()
  add_link_options(-Wl,-z,relro -Wl,-z,now)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES C CXX)
endif()

# A RUNPATH of the build tree names the build's directories by $ORIGIN and
# no more: no empty element, which the loader reads as the working
# directory. (CMake leaves a colon at the end of the build tree's RUNPATH
# of a target whose RUNPATH it rewrites at install time: such a target is
# built with its installed RUNPATH instead.)
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
