#include "package/PackedArray.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

std::vector<int> values(const PackedArray<int> &array)
{
    return {array.begin(), array.end()};
}

// Growth, inserts and removals anywhere (also of a value that lies in the array itself), and
// copies that share nothing with their source.
TEST(PackedArrayTest, EditsKeepOrderAndCopiesStandAlone)
{
    PackedArray<int> array;
    EXPECT_TRUE(array.empty());
    for (int i = 0; i < 5; ++i)
        array.pushBack(i * 10);
    array.insert(array.begin(), array[4]);
    array.insert(array.end(), -1);
    array.insert(array.begin() + 3, 15);
    EXPECT_EQ(values(array), (std::vector<int>{40, 0, 10, 15, 20, 30, 40, -1}));
    EXPECT_EQ(*array.erase(array.begin() + 1), 10);
    array.erase(array.end() - 1);
    EXPECT_EQ(array.eraseIf([](int v) { return v == 40; }), 2u);
    EXPECT_EQ(values(array), (std::vector<int>{10, 15, 20, 30}));

    PackedArray<int> copy = array;
    copy[0] = 99;
    EXPECT_EQ(array[0], 10);
    array.shrinkToFit();
    EXPECT_EQ(array.capacity(), 4u);
    PackedArray<int> moved = std::move(copy);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from array is empty
    EXPECT_EQ(values(moved), (std::vector<int>{99, 15, 20, 30}));
    moved = {1, 2};
    EXPECT_EQ(values(moved), (std::vector<int>{1, 2}));
    moved = PackedArray<int>();
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(moved.begin(), moved.end());
}

// Values placed in storage the array does not own: edits that fit stay there, growth and moves
// take the values into allocations of their own and leave the storage as it was.
TEST(PackedArrayTest, PlacedValuesLeaveTheStorageToGrowOrMove)
{
    int storage[4] = {};
    PackedArray<int> array = {1, 2, 3};
    array.placeInto(storage);
    EXPECT_TRUE(array.placed());
    EXPECT_EQ(array.data(), storage);
    array.erase(array.begin());
    array.shrinkToFit();
    EXPECT_EQ(array.data(), storage);
    array.pushBack(4);
    EXPECT_EQ(values(array), (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(array.data(), storage);

    PackedArray<int> moved = std::move(array);
    EXPECT_FALSE(moved.placed());
    EXPECT_NE(moved.data(), storage);
    EXPECT_EQ(values(moved), (std::vector<int>{2, 3, 4}));
    PackedArray<int> assigned;
    assigned = std::move(array);  // NOLINT(bugprone-use-after-move): a placed array is copied out
    EXPECT_FALSE(assigned.placed());
    EXPECT_EQ(values(assigned), (std::vector<int>{2, 3, 4}));

    array.pushBack(5);  // NOLINT(bugprone-use-after-move): it kept its values and grows out
    EXPECT_FALSE(array.placed());
    EXPECT_EQ(values(array), (std::vector<int>{2, 3, 4, 5}));
    EXPECT_EQ(storage[0], 2);
    EXPECT_EQ(storage[2], 4);

    PackedArray<int> empty;
    empty.reserve(8);
    empty.placeInto(storage);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.capacity(), 0u);
}

}  // namespace
