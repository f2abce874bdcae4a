#include "platform/HeapTrim.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>

namespace {

// The arenas glibc has made so far, from its own report.
int heapArenas()
{
    char* text = nullptr;
    size_t size = 0;
    FILE* report = ::open_memstream(&text, &size);
    ::malloc_info(0, report);
    std::fclose(report);
    const std::string xml(text, size);
    std::free(text);
    int count = 0;
    for (size_t at = xml.find("<heap nr="); at != std::string::npos; at = xml.find("<heap nr=", at + 1))
        ++count;
    return count;
}

}  // namespace

// In a process of its own: arenas, once made, stay for the life of the process.
TEST(HeapTrimDeathTest, ThreadsThatAllocateTogetherShareAtMostTwoArenas)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            limitHeapArenas();
            const int before = heapArenas();
            constexpr int kThreads = 6;
            std::latch allHolding(kThreads);
            std::vector<std::thread> threads;
            for (int n = 0; n < kThreads; ++n)
                threads.emplace_back([&] {
                    void* block = std::malloc(64 << 10);
                    allHolding.arrive_and_wait();
                    std::free(block);
                });
            for (std::thread& thread : threads)
                thread.join();
            const int after = heapArenas();
            std::fprintf(stderr, "arenas %d -> %d\n", before, after);
            std::_Exit(before >= 1 && after <= std::max(before, 2) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
