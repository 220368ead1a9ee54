# Outside libraries of the whole system, found the standard way. Each becomes
# an imported target (PkgConfig::NAME or the find module's own) that a folder
# links when it needs it. scripts/install-deps.sh installs them all.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

find_package(ICU 72 REQUIRED COMPONENTS uc i18n)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Boost REQUIRED)
pkg_check_modules(JSONC REQUIRED IMPORTED_TARGET json-c)
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
pkg_check_modules(LIBSOUP REQUIRED IMPORTED_TARGET libsoup-2.4)
if(CMAKE_LIBRARY_ARCHITECTURE STREQUAL "i386-linux-gnu")
  # The i386 libnfsidmap cannot be installed beside the amd64 one: install-deps.sh
  # --i386 unpacks its runtime library into /usr/local/lib/i386-linux-gnu, and
  # the header is the shared one of the amd64 -dev package.
  find_library(NFSIDMAP_LIBRARY NAMES nfsidmap REQUIRED)
  find_path(NFSIDMAP_INCLUDE_DIR nfsidmap.h REQUIRED)
  add_library(PkgConfig::NFSIDMAP INTERFACE IMPORTED)
  set_target_properties(PkgConfig::NFSIDMAP PROPERTIES INTERFACE_LINK_LIBRARIES
    ${NFSIDMAP_LIBRARY} INTERFACE_INCLUDE_DIRECTORIES ${NFSIDMAP_INCLUDE_DIR})
else()
  pkg_check_modules(NFSIDMAP REQUIRED IMPORTED_TARGET libnfsidmap)
endif()
pkg_check_modules(LIBATTR REQUIRED IMPORTED_TARGET libattr)
# Uploaded configuration archives are read (and counted) by their tar headers.
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
# The one-time-password library stand-in: HMAC, QR codes and PNG images.
pkg_check_modules(LIBCRYPTO REQUIRED IMPORTED_TARGET libcrypto)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
# The D-Bus library: the wireless client library's stand-in and the USB-modem
# daemon's stand-in talk over a real (private, session) bus.
pkg_check_modules(DBUS REQUIRED IMPORTED_TARGET dbus-1)

# Berkeley DB: the 1.85 dbopen interface (db_185.h) over libdb.
find_path(BDB185_INCLUDE_DIR db_185.h REQUIRED)
find_library(BDB_LIBRARY NAMES db-5.3 db REQUIRED)
add_library(korr_bdb185 INTERFACE)
target_include_directories(korr_bdb185 INTERFACE ${BDB185_INCLUDE_DIR})
target_link_libraries(korr_bdb185 INTERFACE ${BDB_LIBRARY})

if(KORR_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KORR_BENCH)
  find_package(benchmark REQUIRED)
endif()
