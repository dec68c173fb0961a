# Every outside library the project uses, found in one place.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

pkg_check_modules(P11KIT REQUIRED IMPORTED_TARGET p11-kit-1)
# Only the header of p11-kit is used: the standard Cryptoki types.
add_library(vo_cryptoki_types INTERFACE)
target_include_directories(vo_cryptoki_types INTERFACE ${P11KIT_INCLUDE_DIRS})

pkg_check_modules(LIBCRYPTO REQUIRED IMPORTED_TARGET libcrypto)
pkg_check_modules(NETTLE REQUIRED IMPORTED_TARGET nettle)
pkg_check_modules(TINYXML REQUIRED IMPORTED_TARGET tinyxml)
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)

# The dialog framework's window program only: Qt Widgets (with Qt Test for
# its tests) and Xlib for re-activating the front application.
find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
find_package(X11 REQUIRED)

# The manager application: a core on Qt Core alone, its texts translated with
# Qt Linguist's tools at build time.
find_package(Qt6 REQUIRED COMPONENTS Core LinguistTools)
