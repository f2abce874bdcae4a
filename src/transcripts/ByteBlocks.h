#pragma once

// Sixteen bytes of a text compared at once, for the byte scanners of transcript lines; the
// compiler lowers these to the machine's vector registers.

#include <QtGlobal>

#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#ifdef __x86_64__
#include <immintrin.h>
#define VESTIBROOK_WIDE_ROWS 1
#endif

namespace ConversationReader::detail {

using Block = unsigned char __attribute__((vector_size(16)));
constexpr qsizetype kBlockSize = sizeof(Block);

inline Block loadBlock(const char* at)
{
    Block block;
    std::memcpy(&block, at, sizeof block);
    return block;
}

inline Block splat(char c)
{
    Block block;
    std::memset(&block, c, sizeof block);
    return block;
}

/// Bit i set for each matching lane i: a block's few matches are visited without testing all
/// sixteen lanes one by one.
inline quint32 laneBits(Block lanes)
{
#ifdef __SSE2__
    __m128i bytes;
    std::memcpy(&bytes, &lanes, sizeof bytes);
    return quint32(_mm_movemask_epi8(bytes));
#else
    quint32 bits = 0;
    for (qsizetype lane = 0; lane < kBlockSize; ++lane)
        bits |= lanes[lane] ? 1u << lane : 0u;
    return bits;
#endif
}

#ifdef VESTIBROOK_WIDE_ROWS
/// Whether the processor compares 32 bytes at once, asked of it once: the scanners built for
/// that keep a path of sixteen-byte blocks beside it.
inline bool hasWideCompares()
{
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}
#endif

}  // namespace ConversationReader::detail
