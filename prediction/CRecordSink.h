// CRecordSink.h - where the rate engine hands each range of records' final figures
//
// The record figures of millions of records need not be held: a sink hears
// of each range of records as soon as its figures are final, so that they can
// be written while later records are still being computed.
#pragma once

#include <exception>

#include "prediction/CAverage.h"
#include "prediction/ModelFigures.h"

struct CRecordRates;

// The record figures of a range of records, entry 0 for its first record.
struct CRecordFigures {
    const CAverage* figures[kFigureCount] = {};  // by EFigure

    // The figures from entry k on.
    CRecordFigures From(int k) const noexcept
    {
        CRecordFigures from;
        for (int f = 0; f < kFigureCount; ++f) from.figures[f] = figures[f] + k;
        return from;
    }
};

// The figures of the records from first on of the record rates.
CRecordFigures FiguresOf(const CRecordRates& rates, int first) noexcept;

class CRecordSink {
public:
    virtual ~CRecordSink() = default;
    // Records [first, end) have these final figures, which live only during
    // the call.  Called from the worker threads, for disjoint ranges that are
    // started in record order and may end in any order; must not throw.
    virtual void OnRecordsDone(int first, int end, const CRecordFigures& figures) noexcept = 0;
    // The computation failed: the ranges not yet done never will be.  Calls
    // waiting in OnRecordsDone must return.
    virtual void OnFailure(std::exception_ptr failure) noexcept = 0;
    // True when the ranges are taken in record order and a later range waits
    // for the ones before it: the engine then gets the first ranges done
    // sooner, at the cost of some work done twice.
    virtual bool TakesRecordsInOrder() const noexcept { return false; }
};
