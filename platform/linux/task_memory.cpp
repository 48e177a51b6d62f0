#include "platform/task_memory.h"

#include <cstdlib>

namespace kvos {

void* task_memory_alloc(std::size_t bytes) { return std::malloc(bytes); }
void task_memory_free(void* block) { std::free(block); }

}  // namespace kvos
