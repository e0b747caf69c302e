// A property a fuzz target checks beside "no crash": when it does not hold, the run stops here
// as a finding, with the input that broke it.
#pragma once

#include <cstdlib>

inline void Require(bool condition)
{
    if (!condition)
        std::abort();
}
