// BitPlacement.h - a piece's bits copied to any bit offset of a bit array, the bytes shared with its neighbours joined after
//
// Pieces of an array are filled by different threads, each from bit 0 of a
// row buffer of its own, and copied into place once their offsets are known.
// A piece stores only the bytes that hold its bits alone, so that threads
// never write the same byte; the first and last byte it shares with the
// pieces around it are handed back and joined, in piece order, afterwards.
#pragma once

#include "library/CBitArray.h"

// A byte that a piece shares with its neighbours: where, and the piece's bits
// in it (the others 0).  An index of -1 is no byte.
struct CEdgeByte {
    Qor::CBitArray::Index index = -1;
    unsigned char bits = 0;
};

// Copies bits [0, n) of from to bits [at, at + n) of to: the bytes that hold
// only those bits are stored, the first and the last byte that hold others
// too go to edges.  from must hold nine readable bytes past bit n.
void PlaceBits(Qor::CBitArray& to, Qor::CBitArray::Index at, const Qor::CBitArray& from, Qor::CBitArray::Index n,
               CEdgeByte (&edges)[2]) noexcept;

// Sets the shared bytes of an array whose pieces were placed: each to the
// union of the bits of the pieces that share it, given in piece order; the
// bits of the last byte past the array's size become those of a fill byte.
class CEdgeJoin {
public:
    explicit CEdgeJoin(Qor::CBitArray& bits) noexcept : m_bits(bits) {}

    void Add(const CEdgeByte& edge) noexcept;
    void Finish(unsigned char fill) noexcept;

private:
    void Store() noexcept;

    Qor::CBitArray& m_bits;
    CEdgeByte m_pending;
};
