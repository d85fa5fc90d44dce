// Large answers: a big tree comes in several reply messages, whole and in
// order; an answer past its bound ends with an error the caller can read;
// large values arrive intact.
#include "bus_fixture.h"

using namespace bustest;

namespace {

// Read by listFn on every call; the test sets it before adding the List function.
unsigned listSize = 0;

// Builds listSize strings item-0 through item-(listSize-1) and moves the list into the return
// value. The local list is still cleaned up after the move.
function_exec_state_t listFn(function_call_t*, argument_value_list_t*, variant_t* ret)
{
    variant_list_t items;
    variant_list_initialize(&items);
    for (unsigned i = 0; i < listSize; i++)
        variant_list_addChar(&items, ("item-" + std::to_string(i)).c_str());
    variant_setListMove(ret, &items);
    variant_list_cleanup(&items);
    return function_exec_done;
}

// Expected paths in reply order: Big first, then Big.Item.1 through Big.Item.count. For example,
// count 2 gives Big, Big.Item.1, Big.Item.2.
std::vector<std::string> bigPaths(unsigned count)
{
    std::vector<std::string> paths{"Big"};
    for (unsigned i = 1; i <= count; i++)
        paths.push_back("Big.Item." + std::to_string(i));
    return paths;
}

}  // namespace

TEST(LargeReplies, ABigTreeComesInPiecesWholeAndInOrder)
{
    // About 300 KB of answer.
    const unsigned count = 3000;
    Pair p(false);
    buildBig(dmbus_datamodel(p.server), count, 60);
    // The same request runs with and without a reply handler; the whole ordered path list must
    // match either way.
    for (bool withReplyHandler : {true, false}) {
        Seen seen;
        request_t* req = request_create_getObject("Big", 0xFFFFFFFF, 0);
        ASSERT_TRUE(p.run(req, seen, withReplyHandler));
        request_destroy(req);
        EXPECT_EQ(seen.paths, bigPaths(count));
        EXPECT_TRUE(seen.errors.empty());
        // Each reply message reaches the reply handler on its own.
        if (withReplyHandler) {
            // A tree this size must have come in at least four reply messages.
            EXPECT_GE(seen.replies, 4);
        }
    }
}

TEST(LargeReplies, AnAnswerPastItsBoundEndsWithAnErrorAndTheServerGoesOn)
{
    // Twenty instances of 1 MiB each: past a frame's worth in all.
    const unsigned count = 20;
    Pair p(false);
    buildBig(dmbus_datamodel(p.server), count, 1 << 20);
    Seen seen;
    request_t* req = request_create_getObject("Big", 0xFFFFFFFF, 0);
    ASSERT_TRUE(p.run(req, seen, true));
    request_destroy(req);
    ASSERT_FALSE(seen.types.empty());
    // The answer stops on an error reply whose only code is out_of_range.
    EXPECT_EQ(seen.types.back(), reply_type_error);
    EXPECT_EQ(seen.errors, std::vector<uint32_t>{dmbus_error_out_of_range});
    // What fits came first, in order.
    EXPECT_GE(seen.paths.size(), 10u);
    // Between 10 and count paths arrived, fewer than the count + 1 = 21 of the full tree, and
    // those that did are a prefix of the full ordered list.
    EXPECT_LT(seen.paths.size(), count + 1);
    std::vector<std::string> all = bigPaths(count);
    EXPECT_TRUE(std::equal(seen.paths.begin(), seen.paths.end(), all.begin()));

    // A small get right afterwards shows that the same connection still carries a normal answer.
    Seen next;
    req = request_create_getObject("Big", 0, request_get_parameters);
    ASSERT_TRUE(p.run(req, next));
    request_destroy(req);
    EXPECT_EQ(next.paths, std::vector<std::string>{"Big"});
}

TEST(LargeReplies, LargeValuesArriveIntact)
{
    Pair p(false);
    buildBig(dmbus_datamodel(p.server), 0, 0);
    object_t* big = object_getObject(datamodel_root(dmbus_datamodel(p.server)), "Big", 0, 0);
    // 3 MiB of 'x' with a letter every 97 bytes, cycling A to Z: offsets 0, 97 and 194 hold A, B
    // and C. A dropped or shifted chunk therefore changes the content.
    std::string text(3 << 20, 'x');
    for (size_t i = 0; i < text.size(); i += 97)
        text[i] = char('A' + (i / 97) % 26);
    setString(big, "Text", text.c_str());
    listSize = 10000;
    object_addFunction(big, "List", function_type_list, listFn);

    // Twice: the second one reuses what the first left.
    for (int round = 0; round < 2; round++) {
        struct Got {
            bool done = false;
            std::string text;
            std::vector<std::string> list;
        } got;
        request_t* get = request_create_getObject("Big", 0, request_get_parameters);
        request_setData(get, &got);
        request_setDoneHandler(get, [](request_t* r, dmbus_t*, peer_info_t*, void* d) {
            auto* g = static_cast<Got*>(d);
            object_t* o = reply_item_object(reply_firstItem(request_reply(r)));
            // A missing object or Text value becomes an empty string, so the compare fails and the
            // size is shown.
            char* t = o ? object_parameterCharValue(o, "Text") : nullptr;
            g->text = t ? t : "";
            free(t);
            g->done = true;
            return true;
        });
        ASSERT_TRUE(dmbus_sendRequest(p.client, p.toServer, get));
        ASSERT_TRUE(p.loop.until([&] { return got.done; }));
        request_destroy(get);
        // EXPECT_TRUE on == prints only the round and the size on failure, not two 3 MiB strings.
        EXPECT_TRUE(got.text == text) << "round " << round << ", " << got.text.size() << " bytes";

        // The same Got is reused for the call: done is cleared, and the list collects its items.
        got.done = false;
        request_t* call = request_create_executeFunction("Big", "List", 0);
        request_setData(call, &got);
        request_setDoneHandler(call, [](request_t* r, dmbus_t*, peer_info_t*, void* d) {
            auto* g = static_cast<Got*>(d);
            reply_item_t* item = reply_firstItem(request_reply(r));
            variant_list_t* list = variant_da_list(reply_item_returnValue(item));
            for (auto* it = variant_list_first(list); it; it = variant_list_iterator_next(it))
                g->list.push_back(variant_da_char(variant_list_iterator_data(it)));
            g->done = true;
            return true;
        });
        ASSERT_TRUE(dmbus_sendRequest(p.client, p.toServer, call));
        ASSERT_TRUE(p.loop.until([&] { return got.done; }));
        request_destroy(call);
        // All 10000 items must arrive, starting with item-0 and ending with item-9999.
        ASSERT_EQ(got.list.size(), listSize);
        EXPECT_EQ(got.list.front(), "item-0");
        EXPECT_EQ(got.list.back(), "item-9999");
    }
}
