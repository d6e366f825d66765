# The libraries, each as one target: Debian's packages natively; for MinGW, Debian's static zlib
# and the static libraries (libbzip2, libdeflate, liblz4, pugixml) and header-only libraries
# (nlohmann-json, CLI11) that tools/install-deps.sh builds or copies into build/deps/<triple>.
#   spindle_zlib spindle_bzip2 spindle_deflate spindle_lz4 spindle_pugixml spindle_json spindle_cli11
# and, for CHD images (SPINDLE_CHD), spindle_lzma spindle_flac spindle_zstd; spindle_archive
# (libarchive, for dump sets inside .zip and .7z archives) where SPINDLE_ARCHIVES is set: built
# by tools/install-deps.sh for MinGW as the codecs are, natively Debian's where it is installed.
option(SPINDLE_CHD "Read CHD images (needs liblzma, libFLAC and libzstd)" ON)
if(WIN32)
    set(SPINDLE_DEPS_DIR ${CMAKE_SOURCE_DIR}/build/deps/${SPINDLE_TRIPLE})
    find_library(SPINDLE_ZLIB_A NAMES libz.a REQUIRED)
    add_library(spindle_zlib INTERFACE)
    target_link_libraries(spindle_zlib INTERFACE ${SPINDLE_ZLIB_A})
    add_library(spindle_bzip2 STATIC IMPORTED)
    set_target_properties(spindle_bzip2 PROPERTIES
        IMPORTED_LOCATION ${SPINDLE_DEPS_DIR}/lib/libbz2.a
        INTERFACE_INCLUDE_DIRECTORIES ${SPINDLE_DEPS_DIR}/include)
    foreach(dep deflate lz4 pugixml)
        add_library(spindle_${dep} STATIC IMPORTED)
        set_target_properties(spindle_${dep} PROPERTIES
            IMPORTED_LOCATION ${SPINDLE_DEPS_DIR}/lib/lib${dep}.a
            INTERFACE_INCLUDE_DIRECTORIES ${SPINDLE_DEPS_DIR}/include)
    endforeach()
    if(SPINDLE_CHD)
        foreach(dep lzma:lzma flac:FLAC zstd:zstd)
            string(REPLACE ":" ";" pair ${dep})
            list(GET pair 0 name)
            list(GET pair 1 file)
            if(NOT EXISTS ${SPINDLE_DEPS_DIR}/lib/lib${file}.a)
                message(FATAL_ERROR "lib/lib${file}.a for ${SPINDLE_TRIPLE} is missing: run "
                                    "tools/install-deps.sh, or configure with -DSPINDLE_CHD=OFF")
            endif()
            add_library(spindle_${name} STATIC IMPORTED)
            set_target_properties(spindle_${name} PROPERTIES
                IMPORTED_LOCATION ${SPINDLE_DEPS_DIR}/lib/lib${file}.a
                INTERFACE_INCLUDE_DIRECTORIES ${SPINDLE_DEPS_DIR}/include)
        endforeach()
        # The archives are built for static linking: no import declarations in their headers.
        set_property(TARGET spindle_lzma APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS LZMA_API_STATIC)
        set_property(TARGET spindle_flac APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS FLAC__NO_DLL)
    endif()
    # libarchive decodes the archives' members with the CHD codecs' liblzma and libzstd, so a
    # build without those reads no archive.
    set(SPINDLE_ARCHIVES ${SPINDLE_CHD})
    if(SPINDLE_ARCHIVES)
        if(NOT EXISTS ${SPINDLE_DEPS_DIR}/lib/libarchive.a)
            message(FATAL_ERROR "lib/libarchive.a for ${SPINDLE_TRIPLE} is missing: run "
                                "tools/install-deps.sh, or configure with -DSPINDLE_CHD=OFF")
        endif()
        add_library(spindle_archive STATIC IMPORTED)
        set_target_properties(spindle_archive PROPERTIES
            IMPORTED_LOCATION ${SPINDLE_DEPS_DIR}/lib/libarchive.a
            INTERFACE_INCLUDE_DIRECTORIES ${SPINDLE_DEPS_DIR}/include
            INTERFACE_COMPILE_DEFINITIONS LIBARCHIVE_STATIC
            INTERFACE_LINK_LIBRARIES "spindle_lzma;spindle_zstd;spindle_bzip2;spindle_zlib")
    endif()
    foreach(dep json cli11)
        add_library(spindle_${dep} INTERFACE)
        target_include_directories(spindle_${dep} SYSTEM INTERFACE ${SPINDLE_DEPS_DIR}/include)
    endforeach()
    foreach(file lib/libbz2.a lib/libdeflate.a lib/liblz4.a lib/libpugixml.a include/nlohmann
                 include/CLI)
        if(NOT EXISTS ${SPINDLE_DEPS_DIR}/${file})
            message(FATAL_ERROR "${file} for ${SPINDLE_TRIPLE} is missing: run tools/install-deps.sh")
        endif()
    endforeach()
    # Each plug-in and test program is one self-contained file: the C and C++ runtimes,
    # winpthread, zlib and libbzip2 are all linked in.
    add_link_options(-static -static-libgcc -static-libstdc++)
    # No link time in the files (the COFF header's and the export directory's time stamps are
    # 0), so that a relink of the same sources gives the same bytes and the same PE checksum.
    add_link_options(-Wl,--no-insert-timestamp)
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
    foreach(dep deflate lz4 pugixml)
        find_library(SPINDLE_${dep}_LIBRARY NAMES ${dep} REQUIRED)
        add_library(spindle_${dep} INTERFACE)
        target_link_libraries(spindle_${dep} INTERFACE ${SPINDLE_${dep}_LIBRARY})
    endforeach()
    if(SPINDLE_CHD)
        foreach(dep lzma FLAC zstd)
            string(TOLOWER ${dep} name)
            find_library(SPINDLE_${name}_LIBRARY NAMES ${dep} REQUIRED)
            add_library(spindle_${name} INTERFACE)
            target_link_libraries(spindle_${name} INTERFACE ${SPINDLE_${name}_LIBRARY})
        endforeach()
    endif()
    find_package(LibArchive 3)
    set(SPINDLE_ARCHIVES ${LibArchive_FOUND})
    if(SPINDLE_ARCHIVES)
        add_library(spindle_archive INTERFACE)
        target_link_libraries(spindle_archive INTERFACE LibArchive::LibArchive)
    endif()
    find_package(nlohmann_json 3 REQUIRED)
    add_library(spindle_json INTERFACE)
    target_link_libraries(spindle_json INTERFACE nlohmann_json::nlohmann_json)
    find_package(CLI11 CONFIG REQUIRED)
    add_library(spindle_cli11 INTERFACE)
    target_link_libraries(spindle_cli11 INTERFACE CLI11::CLI11)
    find_package(OpenSSL REQUIRED COMPONENTS Crypto)
    find_package(GTest REQUIRED)
endif()
