// Models of decoded answers wait for the next answer with their pieces:
// what comes back must be as empty as a new model, the pieces must serve
// the next answer as new ones would, and nothing a caller added beyond
// plain objects and parameters may be kept.
#include <gtest/gtest.h>

#include <dmbus/dm/datamodel.h>
#include <dmbus/dm/object.h>
#include <dmbus/dm/parameter.h>

#include "answer.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// One answer: the object Bench with parameters P1..Pn of text values,
// made as the decoder makes them.
object_t* fillAnswer(datamodel_t* dm, int n, const char* text)
{
    object_t* obj = dm::answerChild(datamodel_root(dm), "Bench", 0);
    if (!obj)
        return nullptr;
    for (int i = 1; i <= n; ++i) {
        bool made = false;
        std::string name = "P" + std::to_string(i);
        parameter_t* p = dm::answerParameter(obj, name, parameter_type_string, 0, false, made);
        if (!p)
            return nullptr;
        variant_t v{};
        variant_initialize(&v, variant_type_string);
        variant_setChar(&v, text);
        bool ok = parameter_setInitialValue(p, &v);
        variant_cleanup(&v);
        if (!ok)
            return nullptr;
    }
    return obj;
}

// Everything waiting goes back to the heap, so that each test starts from
// none: models taken until none wait, then destroyed.
void drain()
{
    while (dm::answerModelsWaiting() > 0)
        datamodel_destroy(dm::takeAnswerModel());
    // Pieces are taken by answers; a big one takes them all.
    datamodel_t* dm = dm::takeAnswerModel();
    fillAnswer(dm, 1000, "x");
    object_t* root = datamodel_root(dm);
    for (int i = 0; i < 200; ++i)
        dm::answerChild(root, "C" + std::to_string(i), 0);
    datamodel_destroy(dm);
}

class AnswerModels : public ::testing::Test {
protected:
    void SetUp() override { drain(); }
    void TearDown() override { drain(); }
};

TEST_F(AnswerModels, AGivenBackModelComesBackEmptyAndItsPiecesMakeTheNextAnswer)
{
    datamodel_t* dm = dm::takeAnswerModel();
    ASSERT_NE(dm, nullptr);
    ASSERT_NE(fillAnswer(dm, 5, "first"), nullptr);
    dm::giveAnswerModel(dm);
    EXPECT_EQ(dm::answerModelsWaiting(), 1u);
    EXPECT_EQ(dm::answerObjectsWaiting(), 1u);
    EXPECT_EQ(dm::answerParametersWaiting(), 5u);

    datamodel_t* again = dm::takeAnswerModel();
    ASSERT_EQ(again, dm);
    object_t* root = datamodel_root(again);
    EXPECT_EQ(object_firstChild(root), nullptr);
    EXPECT_EQ(object_parameterCount(root), 0u);
    EXPECT_EQ(datamodel_userData(again), nullptr);

    // Six parameters this time, longer texts than the room kept: the sixth
    // is new, the others come from the list.
    object_t* obj = fillAnswer(again, 6, "a longer text than the first");
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(dm::answerObjectsWaiting(), 0u);
    EXPECT_EQ(dm::answerParametersWaiting(), 0u);
    EXPECT_EQ(object_parent(obj), root);
    EXPECT_EQ(object_getObject(root, "Bench", 0, 0), obj);
    EXPECT_EQ(object_parameterCount(obj), 6u);
    int i = 1;
    for (parameter_t* p = object_firstParameter(obj); p; p = object_nextParameter(p), ++i) {
        EXPECT_EQ(parameter_name(p), "P" + std::to_string(i));
        EXPECT_EQ(parameter_owner(p), obj);
        EXPECT_EQ(object_getParameter(obj, parameter_name(p)), p);
        char* text = variant_char(parameter_getValue(p));
        EXPECT_STREQ(text, "a longer text than the first");
        free(text);
    }
    EXPECT_EQ(i, 7);
    // A name already there is the one found, not a second.
    bool made = true;
    EXPECT_EQ(dm::answerParameter(obj, "P3", parameter_type_string, 0, false, made), object_getParameter(obj, "P3"));
    EXPECT_FALSE(made);
    EXPECT_EQ(dm::answerChild(root, "Bench", 0), obj);
    EXPECT_EQ(dm::answerChild(root, "Bad.Name", 0), nullptr);
    dm::giveAnswerModel(again);
}

// The room a kept text had is taken only where the value read next fits
// it; a value of another type replaces it.
TEST_F(AnswerModels, AValueReadIntoAKeptParameterIsConvertedToItsType)
{
    datamodel_t* dm = dm::takeAnswerModel();
    ASSERT_NE(fillAnswer(dm, 1, "12345"), nullptr);
    dm::giveAnswerModel(dm);

    dm = dm::takeAnswerModel();
    object_t* obj = dm::answerChild(datamodel_root(dm), "Bench", 0);
    ASSERT_NE(obj, nullptr);
    bool made = false;
    parameter_t* p = dm::answerParameter(obj, "P1", parameter_type_uint32, 0, true, made);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(made);
    // A text read where a number belongs: converted as an initial value is.
    variant_setChar(&p->value, "77");
    ASSERT_TRUE(dm::answerValueRead(p));
    EXPECT_EQ(variant_type(parameter_getValue(p)), variant_type_uint32);
    EXPECT_EQ(variant_uint32(parameter_getValue(p)), 77u);
    dm::giveAnswerModel(dm);
}

// What a caller made of an answer beyond plain objects and parameters is
// not kept: the model or the piece goes back to the heap instead.
TEST_F(AnswerModels, OnlyPlainModelsAndPiecesWait)
{
    struct Case {
        const char* what;
        void (*change)(datamodel_t* dm, object_t* obj);
        size_t models, objects;
    } cases[] = {
        {"nothing", [](datamodel_t*, object_t*) {}, 1, 2},
        {"a notify handler",
         [](datamodel_t* dm, object_t*) {
             datamodel_addNotifyHandler(dm, [](datamodel_t*, object_t*, parameter_t*, notification_t*) { return true; });
         },
         0, 0},
        {"a template child", [](datamodel_t*, object_t* obj) { object_addObject(obj, "T", object_attr_template); }, 1, 2},
        {"rights of its own",
         [](datamodel_t*, object_t* obj) {
             object_aclSet(obj, 1, acl_read);
         },
         1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        drain();
        datamodel_t* dm = dm::takeAnswerModel();
        object_t* obj = fillAnswer(dm, 2, "v");
        ASSERT_NE(obj, nullptr);
        ASSERT_NE(dm::answerChild(obj, "Child", 0), nullptr);
        c.change(dm, obj);
        dm::giveAnswerModel(dm);
        EXPECT_EQ(dm::answerModelsWaiting(), c.models);
        EXPECT_EQ(dm::answerObjectsWaiting(), c.objects);
    }
}

// However many answers end at once, only a few models wait.
TEST_F(AnswerModels, FewModelsWait)
{
    datamodel_t* many[20];
    for (auto& dm : many) {
        dm = dm::takeAnswerModel();
        ASSERT_NE(fillAnswer(dm, 3, "v"), nullptr);
    }
    for (auto& dm : many)
        dm::giveAnswerModel(dm);
    EXPECT_GT(dm::answerModelsWaiting(), 0u);
    EXPECT_LT(dm::answerModelsWaiting(), 20u);
    EXPECT_LT(dm::answerParametersWaiting(), 1000u);
}

// An object's table emptied for the next answer keeps its room and serves
// other names: fewer than the scanned bound first, then past it, each found
// and none of the answer before.
TEST_F(AnswerModels, AKeptObjectFindsTheNextAnswersOtherNamesAcrossTheScannedBound)
{
    datamodel_t* dm = dm::takeAnswerModel();
    ASSERT_NE(fillAnswer(dm, 40, "first"), nullptr);
    dm::giveAnswerModel(dm);

    datamodel_t* again = dm::takeAnswerModel();
    ASSERT_EQ(again, dm);
    object_t* obj = dm::answerChild(datamodel_root(again), "Bench", 0);
    ASSERT_NE(obj, nullptr);
    std::vector<parameter_t*> made;
    for (int n = 1; n <= 30; ++n) {
        bool fresh = false;
        std::string name = "Q" + std::to_string(n);
        made.push_back(dm::answerParameter(obj, name, parameter_type_string, 0, false, fresh));
        ASSERT_NE(made.back(), nullptr);
        ASSERT_TRUE(fresh);
        for (int i = 1; i <= 40; ++i) {
            std::string q = "Q" + std::to_string(i);
            ASSERT_EQ(object_getParameter(obj, q.c_str()), i <= n ? made[size_t(i - 1)] : nullptr) << n << " " << q;
            ASSERT_EQ(object_getParameter(obj, ("P" + std::to_string(i)).c_str()), nullptr) << n;
        }
        bool fresh2 = true;
        EXPECT_EQ(dm::answerParameter(obj, name, parameter_type_string, 0, false, fresh2), made.back());
        EXPECT_FALSE(fresh2);
    }
    EXPECT_EQ(object_parameterCount(obj), 30u);
    dm::giveAnswerModel(again);
}

} // namespace
