// CAverage.h - a running sum and count whose mean is absent when nothing was added
#pragma once

struct CAverage {
    double sum = 0.0;
    double count = 0.0;

    void Add(double x) noexcept
    {
        sum += x;
        count += 1.0;
    }
    // Turns sum into the mean when count is above 0.
    void Finish() noexcept
    {
        if (count > 0) sum = sum / count;
    }
    bool IsPresent() const noexcept { return count > 0; }
};
