# Toolchain file for the 32-bit x86 build (the appliance's own architecture)
# on an x86-64 machine with Debian's multiarch i386 packages and g++-multilib
# (scripts/install-deps.sh --i386). Used by scripts/test.sh --i386.
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
# Libraries, CMake packages and pkg-config files of the i386 architecture;
# headers stay the shared ones in /usr/include.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
