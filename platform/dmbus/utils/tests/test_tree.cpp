/*
 * Exercises the intrusive tree links of tree_item_t. Each test Node embeds a tree_item_t as its
 * first member, so a link returned by the tree can be cast back to its Node to read its one-letter
 * name. The fixture initializes five nodes. The tests link them with appendChild and then check
 * sibling order, parent links, taking children out, moving a linked child, refusing cycles and
 * unlinking on cleanup.
 */
#include <dmbus/utils/error.h>
#include <dmbus/utils/tree.h>

#include <gtest/gtest.h>

#include <string>

namespace {

struct Node {
    tree_item_t item; // first member: a cast gets the node back
    char name;
};

// Renders the names of a parent's children in sibling order, e.g. "bac"; a node with no children
// gives an empty string.
std::string children(const tree_item_t* parent)
{
    std::string out;
    for (tree_item_t* c = tree_item_firstChild(parent); c; c = tree_item_nextSibling(c))
        out += reinterpret_cast<Node*>(c)->name;
    return out;
}

struct Tree : ::testing::Test {
    // The nodes are fixture members, so every link points at memory owned by the test and nothing
    // is freed.
    Node root{{}, 'R'}, a{{}, 'a'}, b{{}, 'b'}, c{{}, 'c'}, x{{}, 'x'};
    void SetUp() override
    {
        for (Node* n : {&root, &a, &b, &c, &x})
            ASSERT_TRUE(tree_item_initialize(&n->item));
    }
};

TEST_F(Tree, ChildrenKeepInsertionOrder)
{
    tree_item_appendChild(&root.item, &b.item);
    tree_item_appendChild(&root.item, &a.item);
    tree_item_appendChild(&root.item, &c.item);
    tree_item_appendChild(&a.item, &x.item);
    EXPECT_EQ(children(&root.item), "bac");
    EXPECT_EQ(children(&a.item), "x");
    EXPECT_EQ(tree_item_parent(&x.item), &a.item);
    EXPECT_EQ(tree_item_parent(&a.item), &root.item);
    EXPECT_EQ(tree_item_parent(&root.item), nullptr);
    EXPECT_EQ(tree_item_lastChild(&root.item), &c.item);
    EXPECT_EQ(tree_item_prevSibling(&a.item), &b.item);
    EXPECT_TRUE(tree_item_hasChildren(&a.item));
    EXPECT_FALSE(tree_item_hasChildren(&x.item));
}

TEST_F(Tree, TakeUnlinksFromTheParentOnly)
{
    tree_item_appendChild(&root.item, &a.item);
    tree_item_appendChild(&root.item, &b.item);
    tree_item_appendChild(&root.item, &c.item);
    tree_item_appendChild(&b.item, &x.item);
    // takeChild detaches b from root and from its siblings but keeps b's own children. Taking it
    // again fails because b no longer has a parent.
    EXPECT_TRUE(tree_item_takeChild(&b.item));
    EXPECT_EQ(children(&root.item), "ac");
    EXPECT_EQ(tree_item_parent(&b.item), nullptr);
    EXPECT_EQ(tree_item_nextSibling(&b.item), nullptr);
    EXPECT_EQ(children(&b.item), "x"); // its own subtree stays
    EXPECT_FALSE(tree_item_takeChild(&b.item));

    // takeFirstChild hands back children front first until none remain, then returns null.
    EXPECT_EQ(tree_item_takeFirstChild(&root.item), &a.item);
    EXPECT_EQ(tree_item_takeFirstChild(&root.item), &c.item);
    EXPECT_EQ(tree_item_takeFirstChild(&root.item), nullptr);
    EXPECT_FALSE(tree_item_hasChildren(&root.item));
}

TEST_F(Tree, AppendingALinkedChildMovesIt)
{
    tree_item_appendChild(&root.item, &a.item);
    tree_item_appendChild(&root.item, &b.item);
    // a is already under root, so appending it to b unlinks it from root first and root keeps only
    // b.
    tree_item_appendChild(&b.item, &a.item);
    EXPECT_EQ(children(&root.item), "b");
    EXPECT_EQ(tree_item_parent(&a.item), &b.item);
}

TEST_F(Tree, RefusesCycles)
{
    tree_item_appendChild(&root.item, &a.item);
    tree_item_appendChild(&a.item, &b.item);
    dmbus_error = dmbus_error_none;
    // Making root a child of its grandchild b would close a loop, so the call fails. Making a its
    // own child fails as well, and the tree stays unchanged.
    EXPECT_FALSE(tree_item_appendChild(&b.item, &root.item));
    EXPECT_EQ(dmbus_error, dmbus_error_invalid_parameter);
    EXPECT_FALSE(tree_item_appendChild(&a.item, &a.item));
    EXPECT_EQ(children(&root.item), "a");
    EXPECT_EQ(children(&a.item), "b");
}

TEST_F(Tree, CleanupUnlinksBothWays)
{
    tree_item_appendChild(&root.item, &a.item);
    tree_item_appendChild(&a.item, &b.item);
    tree_item_appendChild(&a.item, &c.item);
    // Cleaning up a middle node detaches it from its parent and also detaches its children, so b
    // and c end up with neither parent nor sibling links.
    tree_item_cleanup(&a.item);
    EXPECT_EQ(children(&root.item), "");
    EXPECT_EQ(tree_item_parent(&b.item), nullptr);
    EXPECT_EQ(tree_item_parent(&c.item), nullptr);
    EXPECT_EQ(tree_item_nextSibling(&b.item), nullptr);
}

TEST(TreeArguments, NullArguments)
{
    // dmbus_error is reset so that the expected invalid_parameter must come from the call below.
    dmbus_error = dmbus_error_none;
    EXPECT_FALSE(tree_item_initialize(nullptr));
    EXPECT_EQ(dmbus_error, dmbus_error_invalid_parameter);
    tree_item_t t;
    tree_item_initialize(&t);
    dmbus_error = dmbus_error_none;
    EXPECT_FALSE(tree_item_appendChild(&t, nullptr));
    EXPECT_EQ(dmbus_error, dmbus_error_invalid_parameter);
    // The remaining calls take null without crashing and return false or null.
    EXPECT_FALSE(tree_item_takeChild(nullptr));
    EXPECT_EQ(tree_item_takeFirstChild(nullptr), nullptr);
    EXPECT_EQ(tree_item_parent(nullptr), nullptr);
    EXPECT_EQ(tree_item_firstChild(nullptr), nullptr);
    EXPECT_EQ(tree_item_nextSibling(nullptr), nullptr);
    tree_item_cleanup(nullptr);
}

} // namespace
