// CKeyListTest.cpp - keys kept in segments: joining and finding them again
#include "input/CKeyList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string KeyText(int list, int k) { return std::to_string(list) + ":" + std::string(static_cast<std::size_t>(k % 3), 'x') + std::to_string(k); }

}  // namespace

TEST(CKeyListTest, JoinedListsKeepEveryKeyInOrder)
{
    struct Row {
        int own;                 // keys added to the joining list first
        std::vector<int> sizes;  // keys of each joined list
        const char* note;
    } const rows[] = {
        {0, {5}, "one list"},
        {0, {8, 8, 8}, "lists of the smallest part"},
        {0, {0, 3, 0, 200, 1, 0}, "empty lists between others"},
        {0, {64, 64, 1, 63, 129}, "lists that end on and beside blocks of the lookup"},
        {7, {10, 0, 90}, "a list that had keys of its own"},
        {0, {0, 0}, "nothing but empty lists"},
        {0, std::vector<int>(300, 8), "many small lists"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.note);
        CKeyList joined;
        std::vector<std::string> expected;
        for (int k = 0; k < row.own; ++k) {
            joined.Add(KeyText(99, k));
            expected.push_back(KeyText(99, k));
        }
        std::vector<CKeyList> lists(row.sizes.size());
        std::vector<CKeyList*> pointers;
        for (std::size_t i = 0; i < row.sizes.size(); ++i) {
            for (int k = 0; k < row.sizes[i]; ++k) {
                lists[i].Add(KeyText(static_cast<int>(i), k));
                expected.push_back(KeyText(static_cast<int>(i), k));
            }
            pointers.push_back(&lists[i]);
        }
        joined.Join(pointers);
        ASSERT_EQ(joined.GetCount(), static_cast<int>(expected.size()));
        for (int r = 0; r < joined.GetCount(); ++r) ASSERT_EQ(joined.Key(r), expected[static_cast<std::size_t>(r)]) << r;
        // Looked up in any order, not only as the record writer does.
        for (int r = joined.GetCount() - 1; r >= 0; r -= 7) ASSERT_EQ(joined.Key(r), expected[static_cast<std::size_t>(r)]) << r;
        // A cursor from any record steps through every later one, across segments.
        for (int from = 0; from < joined.GetCount(); from += 1 + from / 3) {
            CKeyList::CCursor cursor = joined.From(from);
            for (int r = from; r < joined.GetCount(); ++r) ASSERT_EQ(cursor.Next(), expected[static_cast<std::size_t>(r)]) << from << ", " << r;
        }
        for (const CKeyList& list : lists) EXPECT_EQ(list.GetCount(), 0);
    }
}

TEST(CKeyListTest, EmptyKeysTakeNoText)
{
    CKeyList first;
    first.Add("");
    first.Add("a");
    CKeyList second;
    second.Add("");
    CKeyList joined;
    joined.Join({&first, &second});
    ASSERT_EQ(joined.GetCount(), 3);
    EXPECT_EQ(joined.Key(0), "");
    EXPECT_EQ(joined.Key(1), "a");
    EXPECT_EQ(joined.Key(2), "");
}
