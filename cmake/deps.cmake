# zlib and libbzip2: Debian's packages natively; for MinGW, Debian's static zlib and the
# libbzip2 that tools/install-deps.sh builds into build/deps/<triple>.
if(WIN32)
    set(SPINDLE_DEPS_DIR ${CMAKE_SOURCE_DIR}/build/deps/${SPINDLE_TRIPLE})
    find_library(SPINDLE_ZLIB_A NAMES libz.a REQUIRED)
    add_library(spindle_zlib INTERFACE)
    target_link_libraries(spindle_zlib INTERFACE ${SPINDLE_ZLIB_A})
    add_library(spindle_bzip2 STATIC IMPORTED)
    set_target_properties(spindle_bzip2 PROPERTIES
        IMPORTED_LOCATION ${SPINDLE_DEPS_DIR}/lib/libbz2.a
        INTERFACE_INCLUDE_DIRECTORIES ${SPINDLE_DEPS_DIR}/include)
    if(NOT EXISTS ${SPINDLE_DEPS_DIR}/lib/libbz2.a)
        message(FATAL_ERROR "libbzip2 for ${SPINDLE_TRIPLE} is missing: run tools/install-deps.sh")
    endif()
    # Each plug-in and test program is one self-contained file: the C and C++ runtimes,
    # winpthread, zlib and libbzip2 are all linked in.
    add_link_options(-static -static-libgcc -static-libstdc++)
    # GoogleTest for the Windows test programs, built from the source Debian ships.
    set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
else()
    find_package(ZLIB REQUIRED)
    find_package(BZip2 REQUIRED)
    add_library(spindle_zlib INTERFACE)
    target_link_libraries(spindle_zlib INTERFACE ZLIB::ZLIB)
    add_library(spindle_bzip2 INTERFACE)
    target_link_libraries(spindle_bzip2 INTERFACE BZip2::BZip2)
    find_package(GTest REQUIRED)
endif()
