# spindle_add_plugin(NAME DEF_FILE SOURCES...): one plug-in library, named NAME.dll on Windows
# and NAME.so natively, in <build>/plugins, exporting exactly what DEF_FILE lists;
# on Windows with the release version resource (cmake/version.cmake).
function(spindle_add_plugin name def)
    add_library(${name} SHARED ${ARGN})
    set_target_properties(${name} PROPERTIES
        PREFIX ""
        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/plugins
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/plugins)
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
    if(WIN32)
        # The .def file gives every export its plain name and its ordinal; on i686 the
        # __stdcall names are matched to their decorated symbols.
        target_sources(${name} PRIVATE ${def})
        spindle_version_resource(${name} ${name}.dll DLL)
        if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
            target_link_options(${name} PRIVATE -Wl,--enable-stdcall-fixup)
        endif()
    else()
        target_link_options(${name} PRIVATE -Wl,--no-undefined)
    endif()
endfunction()
