# Linux armhf (ARMv7-A, EABI5, hard-float): Debian's arm-linux-gnueabihf cross compiler and a
# sysroot unpacked from Debian's armhf packages (scripts/build-armhf makes both).
# The sysroot comes from the environment, which also reaches CMake's try_compile projects.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

if(NOT DEFINED ENV{KOLVEX_ARMHF_SYSROOT})
    message(FATAL_ERROR "KOLVEX_ARMHF_SYSROOT must name the armhf sysroot")
endif()
# Without it the cross compiler would take the host's /usr/include.
set(CMAKE_SYSROOT "$ENV{KOLVEX_ARMHF_SYSROOT}")

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_AR arm-linux-gnueabihf-ar CACHE FILEPATH "")
set(CMAKE_RANLIB arm-linux-gnueabihf-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP arm-linux-gnueabihf-strip CACHE FILEPATH "")

# Headers and libraries from the sysroot only; programs (none are needed) from the host.
set(CMAKE_FIND_ROOT_PATH "${CMAKE_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
