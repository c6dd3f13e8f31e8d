// Records by descriptor number, made in chunks of consecutive numbers that
// stay where they are: an event loop keeps one for every module descriptor
// it has waited for, and a record of its own for each would scatter small
// long-lived pieces over the heap the requests use.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace ap13 {

template <class T, size_t PerChunk = 256>
class FdTable {
public:
    // The record for `fd` (not negative), default-made with its chunk.
    T& at(int fd) {
        const size_t n = static_cast<size_t>(fd);
        if (n / PerChunk >= chunks_.size()) chunks_.resize(n / PerChunk + 1);
        auto& chunk = chunks_[n / PerChunk];
        if (!chunk) chunk = std::make_unique<T[]>(PerChunk);
        return chunk[n % PerChunk];
    }
    // Calls f(fd, record) for every record made so far.
    template <class F>
    void forEach(F f) {
        for (size_t c = 0; c < chunks_.size(); ++c)
            if (chunks_[c])
                for (size_t i = 0; i < PerChunk; ++i) f(static_cast<int>(c * PerChunk + i), chunks_[c][i]);
    }

private:
    std::vector<std::unique_ptr<T[]>> chunks_;
};

}  // namespace ap13
