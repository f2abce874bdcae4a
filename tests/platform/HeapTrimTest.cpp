#include "platform/HeapTrim.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>

namespace {

// The address sanitizer serves every allocation from a heap of its own, with no thread cache for
// the probe below to find.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kGlibcHeap = false;
#else
constexpr bool kGlibcHeap = true;
#endif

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

// Whether a freed block stays with the thread that freed it: the arena then still counts it as used.
bool freedBlocksStayWithTheThread()
{
    // Volatile, or the compiler drops the unused blocks.
    void* volatile block = std::malloc(200);
    void* volatile neighbour = std::malloc(200);
    const size_t freeBefore = ::mallinfo2().fordblks;
    std::free(block);
    const size_t freeAfter = ::mallinfo2().fordblks;
    std::free(neighbour);
    return freeAfter == freeBefore;
}

}  // namespace

TEST(HeapTrimTest, TheThreadCacheIsTurnedOffBesideTheUsersOwnTunablesUnlessTheyNameIt)
{
    const struct {
        const char* current;
        std::string expected;
    } cases[] = {
        {nullptr, "glibc.malloc.tcache_count=0"},
        {"", "glibc.malloc.tcache_count=0"},
        {"glibc.malloc.arena_max=4", "glibc.malloc.arena_max=4:glibc.malloc.tcache_count=0"},
        {"glibc.malloc.check=0:glibc.malloc.tcache_count=7", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tunablesWithoutThreadCache(c.current), c.expected) << (c.current ? c.current : "(unset)");
}

// The restart runs this test binary again with the same arguments, so the statement runs twice:
// first in the program as started, then in the restarted one, which checks what it was given and
// that it kept its name.
TEST(HeapTrimDeathTest, TheRestartedProgramKeepsFreedBlocksInItsArenaAndHasTheEnvironmentItStartedWith)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("GLIBC_TUNABLES", "glibc.malloc.perturb=0", 1);
            std::vector<std::string> arguments;
            std::ifstream commandLine("/proc/self/cmdline");
            for (std::string argument; std::getline(commandLine, argument, '\0');)
                arguments.push_back(argument);
            std::vector<char*> argv;
            for (std::string& argument : arguments)
                argv.push_back(argument.data());
            argv.push_back(nullptr);
            const std::string error = restartWithoutThreadCache(argv.data());
            const char* tunables = std::getenv("GLIBC_TUNABLES");
            const bool environmentRestored = tunables != nullptr && std::string(tunables) == "glibc.malloc.perturb=0"
                                             && std::getenv("VESTIBROOK_RESTARTED_FOR_HEAP") == nullptr
                                             && std::getenv("VESTIBROOK_USER_GLIBC_TUNABLES") == nullptr;
            const bool cacheOff = !kGlibcHeap || !freedBlocksStayWithTheThread();
            std::string name;
            std::getline(std::ifstream("/proc/self/comm"), name);
            const bool sameName = name == std::filesystem::path(arguments.at(0)).filename().string().substr(0, 15);
            std::fprintf(stderr, "error '%s', environment restored %d, thread cache off %d, name '%s'\n",
                         error.c_str(), environmentRestored, cacheOff, name.c_str());
            std::_Exit(error.empty() && environmentRestored && cacheOff && sameName ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // Only this, the test's own process, gets here: it was started as usual.
    if (kGlibcHeap) {
        EXPECT_TRUE(freedBlocksStayWithTheThread()) << "the probe tells a thread cache apart";
    }
}

// In a process of its own: arenas, once made, stay for the life of the process.
TEST(HeapTrimDeathTest, ThreadsThatAllocateTogetherShareTheTunedArenas)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            tuneHeap();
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
            std::_Exit(before >= 1 && after <= std::max(before, tunedHeapArenas()) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
