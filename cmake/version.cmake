# The release version, from project(... VERSION ...), put where users see it: the generated
# header spindle_version.h (SPINDLE_VERSION, for `spindle --version`), a VERSION file beside it
# that tools/make-dist.sh reads for the archive names, and on Windows a version resource in each
# DLL and in the tool (the file properties Explorer shows). The version resource is separate from
# the plug-ins' identity exports, which keep their own fixed values.
set(SPINDLE_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/spindle_version.h.in
               ${SPINDLE_GENERATED_DIR}/spindle_version.h @ONLY)
file(CONFIGURE OUTPUT ${SPINDLE_GENERATED_DIR}/VERSION CONTENT "@PROJECT_VERSION@\n" @ONLY)

# What each file is, as its version resource describes it.
set(SPINDLE_DESCRIPTION_spindle "Spindle: CD/DVD drive plug-in serving disc images")
set(SPINDLE_DESCRIPTION_emptytray "Emptytray: CD/DVD drive plug-in with no disc")
set(SPINDLE_DESCRIPTION_quietlink "Quietlink: null FireWire device plug-in")
set(SPINDLE_DESCRIPTION_blankbay "Blankbay: null DEV9 expansion bay plug-in")
set(SPINDLE_DESCRIPTION_spindle_cli "spindle: converts and inspects disc images")

# spindle_version_resource(TARGET FILE_NAME DLL|APP): adds a VERSIONINFO resource built from
# cmake/version.rc.in to a Windows target. FILE_NAME is the file's name as installed.
function(spindle_version_resource target file_name kind)
    if(NOT WIN32)
        return()
    endif()
    set(SPINDLE_RC_FILE_NAME ${file_name})
    set(SPINDLE_RC_DESCRIPTION "${SPINDLE_DESCRIPTION_${target}}")
    if(kind STREQUAL "DLL")
        set(SPINDLE_RC_FILE_TYPE VFT_DLL)
    else()
        set(SPINDLE_RC_FILE_TYPE VFT_APP)
    endif()
    set(rc ${SPINDLE_GENERATED_DIR}/${target}_version.rc)
    configure_file(${SPINDLE_VERSION_RC_TEMPLATE} ${rc} @ONLY)
    target_sources(${target} PRIVATE ${rc})
endfunction()
set(SPINDLE_VERSION_RC_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/version.rc.in)
