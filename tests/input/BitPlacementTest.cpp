// BitPlacementTest.cpp - pieces of bits placed at any offset and joined give the array of all of them
#include "input/BitPlacement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

using Index = Qor::CBitArray::Index;

struct CPiece {
    Index at = 0;
    std::vector<bool> bits;
    CEdgeByte edges[2];
};

// Pieces of the given sizes, one after the other, with random bits.
std::vector<CPiece> Pieces(const std::vector<Index>& sizes, std::mt19937& random)
{
    std::vector<CPiece> pieces;
    Index at = 0;
    for (const Index size : sizes) {
        CPiece& piece = pieces.emplace_back();
        piece.at = at;
        for (Index i = 0; i < size; ++i) piece.bits.push_back((random() & 1) != 0);
        at += size;
    }
    return pieces;
}

// Places the pieces in the given order into an array whose bytes start as
// garbage, joins their edges in piece order, and checks every bit and the
// spare bits against the pieces' own.
void CheckPlaced(std::vector<CPiece>& pieces, const std::vector<std::size_t>& order, unsigned char fill)
{
    const Index size = pieces.empty() ? 0 : pieces.back().at + static_cast<Index>(pieces.back().bits.size());
    Qor::CBitArray placed;
    placed.SetSizeForOverwrite(size);
    placed.FillBytes(0, placed.GetByteCount(), 0xA5);
    for (const std::size_t p : order) {
        CPiece& piece = pieces[p];
        const auto n = static_cast<Index>(piece.bits.size());
        Qor::CBitArray rows;
        // The placing reads whole words past the piece's last bit.
        rows.Reallocate(n + 128, 0x5A);
        for (Index i = 0; i < n; ++i) rows.PutBit(i, piece.bits[static_cast<std::size_t>(i)]);
        PlaceBits(placed, piece.at, rows, n, piece.edges);
    }
    CEdgeJoin join(placed);
    for (const CPiece& piece : pieces) {
        for (const CEdgeByte& edge : piece.edges) join.Add(edge);
    }
    join.Finish(fill);
    for (const CPiece& piece : pieces) {
        for (std::size_t i = 0; i < piece.bits.size(); ++i) {
            ASSERT_EQ(placed.GetBit(piece.at + static_cast<Index>(i)), piece.bits[i]) << "bit " << piece.at + static_cast<Index>(i);
        }
    }
    const unsigned char spare = static_cast<unsigned char>(~((1u << (size & 7)) - 1));
    EXPECT_EQ(placed.GetBytes()[size >> 3] & spare, fill & spare);
}

TEST(BitPlacementTest, PiecesPlacedInAnyOrderGiveTheirBits)
{
    struct CRow {
        std::vector<Index> sizes;
        const char* note;
    };
    const CRow rows[] = {
        {{}, "no piece"},
        {{0}, "one empty piece"},
        {{64}, "one piece of whole words"},
        {{3, 2, 1, 5}, "pieces inside one byte"},
        {{1, 0, 7, 0, 0, 8, 9}, "empty pieces between small ones"},
        {{61, 67, 128, 5, 300, 63}, "pieces across words"},
        {{8, 16, 24, 640}, "pieces on byte boundaries"},
    };
    std::mt19937 random(20261224);
    for (const CRow& row : rows) {
        SCOPED_TRACE(row.note);
        for (const unsigned char fill : {0x00, 0xFF}) {
            std::vector<CPiece> pieces = Pieces(row.sizes, random);
            std::vector<std::size_t> order(pieces.size());
            for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
            CheckPlaced(pieces, order, fill);
            std::reverse(order.begin(), order.end());
            CheckPlaced(pieces, order, fill);
        }
    }
    // Random sizes, placed in a random order.
    for (int round = 0; round < 200; ++round) {
        std::vector<Index> sizes(1 + random() % 12);
        for (Index& size : sizes) size = random() % 4 == 0 ? random() % 9 : random() % 400;
        std::vector<CPiece> pieces = Pieces(sizes, random);
        std::vector<std::size_t> order(pieces.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), random);
        SCOPED_TRACE("round " + std::to_string(round));
        CheckPlaced(pieces, order, round % 2 == 0 ? 0x00 : 0xFF);
    }
}

}  // namespace
