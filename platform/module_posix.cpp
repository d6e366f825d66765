/*
 * Answers each request for the module handle with null.
 */
#include "platform/module.h"

void* platformModuleHandle() {
    return nullptr;
}
