#include "platform/HeapTrim.h"

#include <malloc.h>

void releaseFreedHeap()
{
    ::malloc_trim(0);
}
