# What `make dist`, `make screenshots` and the release tests need from a Windows build: probe.exe
# (tools/probe) loads the DLLs, reads their version resources and shows a plug-in's dialog.
if(WIN32)
    add_executable(probe ${CMAKE_SOURCE_DIR}/tools/probe/probe.cpp)
    target_include_directories(probe PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(probe PRIVATE version)
    set_target_properties(probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endif()
