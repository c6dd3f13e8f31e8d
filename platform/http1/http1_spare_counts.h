// How many of a request's reusable objects a thread keeps for its next
// requests.  A loop serving 64 requests at once (256 connections on four
// processes) that keeps only 16 of each takes the other 48 from the heap and
// gives them back for every request: some 400 instructions a request in
// allocation and freeing.  What is kept is what the busiest moment had in
// use, and goes back once a burst is over.
#pragma once

#include <cstddef>

namespace http1 {

constexpr size_t keptPerThread = 256;

}  // namespace http1
