// Models of decoded answers wait for the next answer with their pieces:
// what comes back must be as empty as a new model, the pieces must serve
// the next answer as new ones would, and nothing a caller added beyond
// plain objects and parameters may be kept.
#include <gtest/gtest.h>

#include <dmbus/dm/datamodel.h>
#include <dmbus/dm/object.h>
#include <dmbus/dm/parameter.h>

#include "answer.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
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
    for (int i = 0; i < 50; ++i)
        dm::answerChild(root, "T" + std::to_string(i), object_attr_template);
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

// A name with a separator anywhere, of any length around the eight bytes
// read at a time, is refused for a child and for a parameter alike; one
// without is taken.
TEST_F(AnswerModels, ANameWithASeparatorAnywhereIsRefused)
{
    datamodel_t* dm = dm::takeAnswerModel();
    object_t* root = datamodel_root(dm);
    for (size_t n = 1; n <= 20; ++n) {
        const std::string good(n, 'a');
        SCOPED_TRACE(good);
        object_t* child = dm::answerChild(root, good, 0);
        ASSERT_NE(child, nullptr);
        bool made = false;
        EXPECT_NE(dm::answerParameter(child, good, parameter_type_uint32, 0, false, made), nullptr);
        for (size_t at = 0; at < n; ++at) {
            for (char sep : {'.', '/'}) {
                std::string bad = good;
                bad[at] = sep;
                SCOPED_TRACE(bad);
                EXPECT_EQ(dm::answerChild(root, bad, 0), nullptr);
                EXPECT_EQ(dm::answerParameter(child, bad, parameter_type_uint32, 0, false, made), nullptr);
            }
        }
    }
    EXPECT_EQ(dm::answerChild(root, "", 0), nullptr);
    dm::giveAnswerModel(dm);
}

// A large answer's room is not held: names, keys and texts past a few
// hundred bytes go back to the heap with the answer, the pieces wait
// without them.
TEST_F(AnswerModels, ALargeAnswersRoomIsNotKept)
{
    const std::string big(100000, 'n');
    datamodel_t* dm = dm::takeAnswerModel();
    object_t* root = datamodel_root(dm);
    object_t* obj = dm::answerChild(root, big, 0);
    ASSERT_NE(obj, nullptr);
    bool made = false;
    parameter_t* p = dm::answerParameter(obj, big, parameter_type_string, 0, false, made);
    ASSERT_NE(p, nullptr);
    variant_setChar(&p->value, big.c_str());
    object_t* tmpl = dm::answerChild(obj, "T", object_attr_template);
    ASSERT_NE(tmpl, nullptr);
    ASSERT_NE(dm::answerInstance(tmpl, 1, big), nullptr);
    for (int i = 0; i < 300; ++i)
        ASSERT_NE(dm::answerChild(obj, "C" + std::to_string(i), 0), nullptr);
    dm::giveAnswerModel(dm);
    const size_t objects = dm::answerObjectsWaiting(), params = dm::answerParametersWaiting();
    EXPECT_GT(objects, 2u);
    EXPECT_EQ(params, 1u);

    // Every piece that waited, taken by the next answer.
    dm = dm::takeAnswerModel();
    root = datamodel_root(dm);
    obj = dm::answerChild(root, "O", 0);
    for (size_t i = 1; i < objects; ++i)
        ASSERT_NE(dm::answerChild(obj, "C" + std::to_string(i), 0), nullptr);
    p = dm::answerParameter(obj, "P", parameter_type_string, 0, true, made);
    EXPECT_EQ(dm::answerObjectsWaiting(), 0u);
    EXPECT_EQ(dm::answerParametersWaiting(), 0u);
    EXPECT_LT(obj->name.capacity(), 1000u);
    EXPECT_LT(obj->key.capacity(), 1000u);
    for (object_t* c = object_firstChild(obj); c; c = object_nextSibling(c)) {
        EXPECT_LT(c->name.capacity(), 1000u);
        EXPECT_LT(c->key.capacity(), 1000u);
    }
    ASSERT_NE(p, nullptr);
    EXPECT_LT(p->name.capacity(), 1000u);
    EXPECT_EQ(p->value.data.str, nullptr);  // the large text went
    dm::giveAnswerModel(dm);
}

// A model as comparable text: every object's name, key, index, attributes,
// state, path and place, its template's next index, each parameter's name,
// type, attributes, state and value; instances found by index and by key.
void describe(object_t* obj, std::string& out)
{
    char* path = object_pathChar(obj, path_attr_key_notation);
    out += std::string(object_name(obj, 0)) + " key=" + object_name(obj, path_attr_key_notation) +
           " index=" + std::to_string(object_index(obj)) + " attrs=" + std::to_string(object_attributes(obj)) +
           " state=" + std::to_string(object_state(obj)) + " path=" + (path ? path : "?") +
           " instance=" + std::to_string(object_isInstance(obj)) + " template=" + std::to_string(object_isTemplate(obj));
    free(path);
    if (object_isTemplate(obj))
        out += " next=" + std::to_string(object_nextIndex(obj)) + " count=" + std::to_string(object_instanceCount(obj));
    if (object_parent(obj) && object_isInstance(obj)) {
        object_t* tmpl = object_parent(obj);
        const std::string index = std::to_string(object_index(obj));
        out += std::string(" byIndex=") +
               (object_getObject(tmpl, index.c_str(), path_attr_index_notation, 0) == obj ? "self" : "other") +
               " byKey=" + (object_getObject(tmpl, object_name(obj, path_attr_key_notation), path_attr_key_notation, 0) == obj ? "self" : "other");
    }
    out += "\n";
    for (parameter_t* p = object_firstParameter(obj); p; p = object_nextParameter(p)) {
        char* text = variant_char(parameter_getValue(p));
        out += std::string("  ") + parameter_name(p) + " t" + std::to_string(parameter_type(p)) + " a" +
               std::to_string(parameter_attributes(p)) + " s" + std::to_string(parameter_state(p)) + " = " +
               (text ? text : "<none>") + (parameter_owner(p) == obj ? "" : " (owner?)") + "\n";
        free(text);
    }
    for (object_t* c = object_firstChild(obj); c; c = object_nextSibling(c))
        describe(c, out);
    if (object_isTemplate(obj))
        for (object_t* i = object_firstInstance(obj); i; i = object_nextInstance(i))
            describe(i, out);
}

std::string describe(datamodel_t* dm)
{
    std::string out;
    describe(datamodel_root(dm), out);
    return out;
}

struct Counter {
    uint32_t index;
    const char* key;
    const char* name;
};

// Counters as the decoder makes them from an answer: Example, its template
// Counter and the instances with their parameters; or, with whole, through
// the model's own calls as a host makes them.
bool counters(datamodel_t* dm, const std::vector<Counter>& list, bool whole)
{
    object_t* root = datamodel_root(dm);
    object_t* example = whole ? object_addObject(root, "Example", 0) : dm::answerChild(root, "Example", 0);
    object_t* tmpl = !example ? nullptr
                     : whole  ? object_addObject(example, "Counter", object_attr_template)
                              : dm::answerChild(example, "Counter", object_attr_template);
    if (!tmpl)
        return false;
    for (const Counter& c : list) {
        object_t* inst = nullptr;
        if (whole) {
            inst = object_createInstance(tmpl, c.index, c.key);
            if (!inst || !object_commit(tmpl))
                return false;
        } else {
            inst = dm::answerInstance(tmpl, c.index, c.key ? c.key : "");
        }
        if (!inst)
            return false;
        const std::pair<const char*, const char*> params[] = {{"Name", c.name}, {"Value", "7"}, {"Step", "1"}};
        for (auto [name, value] : params) {
            bool made = false;
            parameter_t* p = whole ? object_addParameter(inst, name, parameter_type_string, 0)
                                   : dm::answerParameter(inst, name, parameter_type_string, 0, false, made);
            variant_t v{};
            variant_initialize(&v, variant_type_string);
            variant_setChar(&v, value);
            bool ok = p && parameter_setInitialValue(p, &v);
            variant_cleanup(&v);
            if (!ok)
                return false;
        }
    }
    return true;
}

// An answer of a template's instances is the model a host makes of them,
// and its template and instances wait for the next answer: one of other
// instances and keys is made of them alike.
TEST_F(AnswerModels, AnAnswersInstancesAreAsTheModelMakesThemAndServeTheNextAnswer)
{
    const std::vector<std::vector<Counter>> answers = {
        {{1, "visits", "visits"}},
        {{2, "errors", "errors"}, {1, "visits", "visits"}},
        {{1, nullptr, "by index"}},
        {{7, "seven", "a longer name than a string holds inline"}, {3, "three", "x"}, {5, nullptr, "y"}},
        {{1, "visits", "visits"}},
    };
    for (size_t a = 0; a < answers.size(); ++a) {
        SCOPED_TRACE("answer " + std::to_string(a + 1));
        datamodel_t* dm = dm::takeAnswerModel();
        const size_t objectsBefore = dm::answerObjectsWaiting(), paramsBefore = dm::answerParametersWaiting();
        ASSERT_TRUE(counters(dm, answers[a], false));
        datamodel_t* want = datamodel_create();
        ASSERT_TRUE(counters(want, answers[a], true));
        EXPECT_EQ(describe(dm), describe(want));
        datamodel_destroy(want);
        // Example and the instances, their parameters: what waited made
        // them, as far as it went.
        const size_t objects = 1 + answers[a].size(), params = 3 * answers[a].size();
        EXPECT_EQ(dm::answerTemplatesWaiting(), 0u);
        EXPECT_EQ(objectsBefore - dm::answerObjectsWaiting(), std::min(objects, objectsBefore));
        EXPECT_EQ(paramsBefore - dm::answerParametersWaiting(), std::min(params, paramsBefore));
        dm::giveAnswerModel(dm);
        EXPECT_EQ(dm::answerModelsWaiting(), 1u);
        EXPECT_EQ(dm::answerTemplatesWaiting(), 1u);
        EXPECT_EQ(dm::answerObjectsWaiting(), std::max(objects, objectsBefore));
        EXPECT_EQ(dm::answerParametersWaiting(), std::max(params, paramsBefore));
    }
    // A kept template comes back without instances, counting from 1.
    datamodel_t* dm = dm::takeAnswerModel();
    object_t* tmpl = dm::answerChild(dm::answerChild(datamodel_root(dm), "Example", 0), "Counter", object_attr_template);
    ASSERT_NE(tmpl, nullptr);
    EXPECT_EQ(object_firstInstance(tmpl), nullptr);
    EXPECT_EQ(object_instanceCount(tmpl), 0u);
    EXPECT_EQ(object_nextIndex(tmpl), 1u);
    EXPECT_EQ(object_getObject(tmpl, "visits", path_attr_key_notation, 0), nullptr);
    // An index or key taken is refused, as the model's own call refuses it.
    EXPECT_NE(dm::answerInstance(tmpl, 4, "k"), nullptr);
    EXPECT_EQ(dm::answerInstance(tmpl, 4, "other"), object_getObject(tmpl, "4", path_attr_index_notation, 0));
    EXPECT_EQ(dm::answerInstance(tmpl, 6, "k"), nullptr);
    EXPECT_EQ(dmbus_error, dmbus_error_already_exists);
    dm::giveAnswerModel(dm);
}

// A template with more than its instances (a definition to copy into
// them, a handler) is made and given back the whole way: its instances
// get the copies, and neither it nor its instances wait.
TEST_F(AnswerModels, OnlyPlainTemplatesAndTheirInstancesWait)
{
    struct Case {
        const char* what;
        void (*change)(object_t* tmpl);
        bool copies;  // an instance made after the change has the definition's parameter
        size_t templates, objects;
    } cases[] = {
        {"nothing", [](object_t*) {}, false, 1, 3},
        {"a definition",
         [](object_t* tmpl) {
             bool made = false;
             dm::answerParameter(tmpl, "Def", parameter_type_uint32, 0, false, made);
         },
         true, 0, 1},
        {"an added handler",
         [](object_t* tmpl) { object_setInstanceAddedHandler(tmpl, [](object_t*, object_t*) { return true; }); },
         false, 0, 1},
        {"rights of an instance's own",
         [](object_t* tmpl) { object_aclSet(object_firstInstance(tmpl), 1, acl_read); }, false, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        drain();
        datamodel_t* dm = dm::takeAnswerModel();
        object_t* example = dm::answerChild(datamodel_root(dm), "Example", 0);
        object_t* tmpl = dm::answerChild(example, "Counter", object_attr_template);
        ASSERT_NE(tmpl, nullptr);
        ASSERT_NE(dm::answerInstance(tmpl, 1, "a"), nullptr);
        c.change(tmpl);
        object_t* second = dm::answerInstance(tmpl, 2, "b");
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(object_getParameter(second, "Def") != nullptr, c.copies);
        EXPECT_EQ(object_getParameter(object_firstInstance(tmpl), "Def") != nullptr, c.copies);
        dm::giveAnswerModel(dm);
        EXPECT_EQ(dm::answerModelsWaiting(), 1u);
        EXPECT_EQ(dm::answerTemplatesWaiting(), c.templates);
        EXPECT_EQ(dm::answerObjectsWaiting(), c.objects);
    }
}

} // namespace
