// The free lists of per-message objects: a piece given back is the next
// one taken, at most Keep wait, and containers that take their nodes from
// them behave as with the heap.
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "free_list.h"

using namespace dmbus::wire;

namespace {

struct Piece : Pooled<Piece, 4> {
    char bytes[40] = {};
    std::string text;
};
// Derived and larger: its own size goes to the heap, not to Piece's list.
struct Bigger : Piece {
    char more[100] = {};
};

}  // namespace

TEST(FreeList, GivenBackIsTakenNextUpToTheBound)
{
    using List = FreeList<sizeof(Piece), 4>;
    std::vector<Piece*> held;
    while (List::waiting() > 0)
        held.push_back(new Piece);
    std::vector<Piece*> given;
    for (int i = 0; i < 5; i++)
        given.push_back(new Piece);
    for (Piece* p : given)
        delete p;
    EXPECT_EQ(List::waiting(), 4u);  // the fifth went to the heap
    for (int i = 3; i >= 0; i--) {
        Piece* p = new (std::nothrow) Piece;
        EXPECT_EQ(p, given[size_t(i)]);
        p->text.assign(100, 'x');  // a used piece is whole again
        held.push_back(p);
    }
    EXPECT_EQ(List::waiting(), 0u);
    Bigger* b = new Bigger;
    delete b;
    EXPECT_EQ(List::waiting(), 0u);
    for (Piece* p : held)
        delete p;
    EXPECT_EQ(List::waiting(), 4u);
}

TEST(FreeList, TablesWithPooledNodesKeepTheirContents)
{
    std::unordered_map<uint32_t, std::unique_ptr<std::string>, std::hash<uint32_t>, std::equal_to<uint32_t>,
                       PoolAllocator<std::pair<const uint32_t, std::unique_ptr<std::string>>>>
        table;
    for (int round = 0; round < 3; round++) {
        for (uint32_t k = 0; k < 100; k++)
            table.emplace(k, std::make_unique<std::string>(std::to_string(k)));
        ASSERT_EQ(table.size(), 100u);
        for (uint32_t k = 0; k < 100; k++)
            ASSERT_EQ(*table.at(k), std::to_string(k));
        for (uint32_t k = 0; k < 100; k += 2)
            table.erase(k);
        for (uint32_t k = 1; k < 100; k += 2)
            ASSERT_EQ(*table.at(k), std::to_string(k));
        table.clear();
    }
    std::vector<int, PoolAllocator<int>> one;
    one.push_back(7);  // a single element comes from the list of its size
    one.push_back(8);  // and a larger array from the heap
    EXPECT_EQ(one[0] + one[1], 15);
}
