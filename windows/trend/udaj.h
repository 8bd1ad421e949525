#pragma once

// The history of one record: every measured value, oldest first. It only grows, one value a
// second for as long as the record runs, so it holds plain floats in blocks (4 bytes a value,
// constant-time append, values never moved) and is walked from the newest value backwards.

#include <cstdint>
#include <deque>

struct Tudaj {
    std::int32_t sampleCount = 0; // equals samples.size()
    std::deque<float> samples;

    void Append(float value)
    {
        samples.push_back(value);
        ++sampleCount;
    }
};
