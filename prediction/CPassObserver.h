// CPassObserver.h - a look at every pass of the hospital stage, hospital by hospital
//
// The averaged rates hide how much a hospital's figures move between passes.
// An observer sees, for each pass and hospital, the record figures that the
// pass added, without changing what the run computes or draws.
#pragma once

// The records of one hospital in one pass, in record order.
struct CHospitalPass {
    int pass = 0;
    int hospital = 0;
    int firstRecord = 0;                   // record index of entry 0
    int count = 0;                         // records of the hospital
    const double* yGivenX = nullptr;       // "Y|X" prediction of each record
    const double* yGivenXP0 = nullptr;     // "Y|X,P=0" prediction (meaningful where p0)
    const double* yGivenXP0Mcmc = nullptr; // "Y|X,P=0 MCMC" prediction (meaningful where p0)
    const unsigned char* p0 = nullptr;     // 1 where the record's P is 0 in this pass
};

class CPassObserver {
public:
    virtual ~CPassObserver() = default;
    // Called once per hospital and pass.  Calls for different hospitals may come
    // from different threads at the same time; the calls for one hospital come
    // from one thread, in pass order.  The arrays live only during the call.
    virtual void OnHospitalPass(const CHospitalPass& figures) = 0;
};
