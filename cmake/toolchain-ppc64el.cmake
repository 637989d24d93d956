# SPDX-License-Identifier: LGPL-2.1-or-later
# Cross build for Debian's ppc64el with its cross toolchain and multiarch libraries
# (dpkg --add-architecture; g++-powerpc64le-linux-gnu; libasound2-dev and libgtest-dev of that
# architecture). Tests run under qemu-ppc64le-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(CMAKE_C_COMPILER powerpc64le-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER powerpc64le-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE powerpc64le-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-ppc64le-static;-L;/)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/powerpc64le-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
