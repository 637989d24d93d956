# SPDX-License-Identifier: LGPL-2.1-or-later
# Cross build for Debian's s390x (big-endian) with its cross toolchain, whose C and C++ run
# time live in /usr/s390x-linux-gnu, and libasound2, libasound2-dev and libgtest-dev of that
# architecture (with its run time's packages, for the Debian package's dependencies) unpacked
# into a directory of their own by `scripts/deps.sh cross`: on Debian 12 they cannot be
# installed beside this machine's libc (scripts/sysroot.sh names the directory). Tests run
# under qemu-s390x-static with those libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE s390x-linux-gnu)
if(NOT MUX_SYSROOT)
  execute_process(COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../scripts/sysroot.sh s390x
                  OUTPUT_VARIABLE MUX_SYSROOT OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
set(MUX_SYSROOT ${MUX_SYSROOT} CACHE PATH "The unpacked libraries of the target architecture")
set(lib ${MUX_SYSROOT}/usr/lib/s390x-linux-gnu)
if(NOT EXISTS ${lib}/pkgconfig/alsa.pc)
  message(FATAL_ERROR "No s390x libraries in ${MUX_SYSROOT}: run scripts/deps.sh cross first")
endif()
set(CMAKE_FIND_ROOT_PATH ${MUX_SYSROOT} /usr/s390x-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR
    qemu-s390x-static;-L;/usr/s390x-linux-gnu;-E;LD_LIBRARY_PATH=${lib})
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${MUX_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR} ${lib}/pkgconfig:${MUX_SYSROOT}/usr/share/pkgconfig)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
