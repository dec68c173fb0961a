# Where everything is installed (the GNU directories under the prefix), and
# the relative paths by which installed code finds what comes with it, so
# that an install under any prefix works.
include(GNUInstallDirs)

set(VO_LIBEXEC_INSTALL_DIR "${CMAKE_INSTALL_LIBEXECDIR}/vostrelle")
# The dialog framework is the module's own library, no public one: it lives
# in a directory of its own below the library directory, where the module
# finds it through its RUNPATH ($ORIGIN/vostrelle).
set(VO_PRIVATE_LIB_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/vostrelle")
set(VO_RESOURCES_INSTALL_DIR "${CMAKE_INSTALL_DATADIR}/KX_PanelKit_QUVA/Resources")
set(VO_INCLUDE_INSTALL_DIR "${CMAKE_INSTALL_INCLUDEDIR}/vostrelle")
set(VO_P11KIT_MODULES_INSTALL_DIR "${CMAKE_INSTALL_DATADIR}/p11-kit/modules")
# udev reads its rules below the prefix's lib, whatever the library
# directory is.
set(VO_UDEV_RULES_INSTALL_DIR "lib/udev/rules.d")

# vo_install_relative(<out> <from directory> <to path>): <to> as seen from
# <from>, both install destinations. A destination given as an absolute
# path does not move with the prefix and stays absolute.
function(vo_install_relative out from to)
  if(IS_ABSOLUTE "${to}")
    set(${out} "${to}" PARENT_SCOPE)
  elseif(IS_ABSOLUTE "${from}")
    set(${out} "${CMAKE_INSTALL_PREFIX}/${to}" PARENT_SCOPE)
  else()
    file(RELATIVE_PATH relative "/prefix/${from}" "/prefix/${to}")
    set(${out} "${relative}" PARENT_SCOPE)
  endif()
endfunction()

# vo_prefix_setting(<name> <type> <derived value> <doc>): a cache setting
# whose value follows the install prefix unless the user gave one. The
# derived value is derived again at every configure, so that a build
# directory configured again under another prefix builds for that prefix
# and keeps nothing of the first one's. <name>_DERIVED remembers it: a value
# that differs from it, or one given at the first configure, is the user's
# (-D<name>=...) and stays through later configures, whatever the prefix.
# An empty value, or -U<name>, goes back to the derived one.
function(vo_prefix_setting name type derived doc)
  if(NOT DEFINED CACHE{${name}} OR "$CACHE{${name}}" STREQUAL ""
     OR (DEFINED CACHE{${name}_DERIVED} AND "$CACHE{${name}}" STREQUAL "$CACHE{${name}_DERIVED}"))
    set(${name} "${derived}" CACHE ${type} "${doc}" FORCE)
    set(${name}_DERIVED "${derived}" CACHE INTERNAL "${name} as derived from the install prefix")
  else()
    # The user's value, which only gets its type and description here.
    set(${name} "${derived}" CACHE ${type} "${doc}")
    unset(${name}_DERIVED CACHE)
  endif()
endfunction()

vo_install_relative(VO_PINHELPER_FROM_LIBRARY
  "${CMAKE_INSTALL_LIBDIR}" "${VO_LIBEXEC_INSTALL_DIR}/vo_pinhelper")
vo_install_relative(VO_WINDOWS_FROM_LIBRARY
  "${VO_PRIVATE_LIB_INSTALL_DIR}" "${VO_LIBEXEC_INSTALL_DIR}/KX_PanelKit_QUVA_windows")
vo_install_relative(VO_RESOURCES_FROM_LIBRARY
  "${VO_PRIVATE_LIB_INSTALL_DIR}" "${VO_RESOURCES_INSTALL_DIR}")
vo_install_relative(VO_PRIVATE_LIB_FROM_LIBRARY "${CMAKE_INSTALL_LIBDIR}" "${VO_PRIVATE_LIB_INSTALL_DIR}")
vo_install_relative(VO_RESOURCES_FROM_PROGRAM
  "${VO_LIBEXEC_INSTALL_DIR}" "${VO_RESOURCES_INSTALL_DIR}")
