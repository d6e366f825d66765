// The plug-in's own module: the instance handle the platform passes at load, which is where
// dialog templates are loaded from.
#pragma once

// The module instance handle kept by the load entry point (none natively).
void* platformModuleHandle();
