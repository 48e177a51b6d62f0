/*
 * Allocates and frees blocks through COM's task allocator, shared across modules.
 */
#include "platform/task_memory.h"

#include <objbase.h>

namespace kvos {

void* task_memory_alloc(std::size_t bytes) { return CoTaskMemAlloc(bytes); }
void task_memory_free(void* block) { CoTaskMemFree(block); }

}  // namespace kvos
