#pragma once
// Memory that crosses a component boundary with its ownership: a block one side allocates and the
// other frees (media types, names and texts that the camera's objects hand to their callers). On
// Windows this is the system's task allocator, which every caller frees with CoTaskMemFree;
// elsewhere the C heap.
#include <cstddef>

namespace kvos {

void* task_memory_alloc(std::size_t bytes);
void task_memory_free(void* block);

}  // namespace kvos
