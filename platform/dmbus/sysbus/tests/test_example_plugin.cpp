// The example plug-in in the plug-in host, reached through the router.
#include <unistd.h>

#include "sysbus_fixture.h"

using namespace sysbus_test;

class ExamplePlugin : public SysbusTest {
protected:
    void SetUp() override
    {
        SysbusTest::SetUp();
        if (HasFatalFailure())
            return;
        const char* src = std::getenv("GW_SOURCE_DIR");
        std::string odl = std::string(src ? src : SYSBUS_SOURCE_ROOT) + "/examples/example.odl";
        if (::access(bin("dmbus_plugin").c_str(), X_OK) != 0)
            GTEST_SKIP() << "no plug-in host in this build";
        servers_.push_back(spawn({bin("dmbus_plugin"), "-f", "--verbose=400", "-c", odl}, 0, dir_ + "/plugin.log"));
        ASSERT_TRUE(waitNames({"Example"}, true)) << "the plug-in host did not announce Example";
    }
};

TEST_F(ExamplePlugin, GetThroughTheRouter)
{
    request_t* req = request_create_getObject("Example", 0, request_get_parameters);
    Result res = call(req);
    request_destroy(req);
    ASSERT_TRUE(res.done);
    EXPECT_TRUE(res.errors.empty());
    ASSERT_EQ(res.objects.size(), 1u);
    EXPECT_EQ(res.objects[0], "Example");
    EXPECT_EQ(res.params[0], (std::vector<std::string>{"Description", "Started", "CounterNumberOfEntries"}));
}

TEST_F(ExamplePlugin, ExecuteThroughTheRouter)
{
    // Positional argument by index path, then the counter's own step by key.
    request_t* inc = request_create_executeFunction("Example.Counter.1", "increment", 0);
    variant_t by{};
    variant_initialize(&by, variant_type_unknown);
    variant_setUInt32(&by, 5);
    request_addParameter(inc, "", &by);
    variant_cleanup(&by);
    Result r1 = call(inc);
    request_destroy(inc);
    ASSERT_TRUE(r1.done);
    EXPECT_TRUE(r1.errors.empty());
    EXPECT_EQ(r1.returns, std::vector<std::string>{"5"});

    request_t* byKey =
        request_create_executeFunction("/Example/Counter/errors", "increment",
                                       request_attr_key_notation | request_attr_slash_separator);
    Result r2 = call(byKey);
    request_destroy(byKey);
    EXPECT_EQ(r2.returns, std::vector<std::string>{"10"});

    request_t* total = request_create_executeFunction("Example", "total", 0);
    Result r3 = call(total);
    request_destroy(total);
    EXPECT_EQ(r3.returns, std::vector<std::string>{"15"});
}

// Patterns that make a backtracking matcher run for minutes are answered at
// once, and the host serves the next request.
TEST_F(ExamplePlugin, HostileFindAnswersPromptly)
{
    struct Case {
        const char* pattern;
        uint32_t attrs;
        std::vector<std::string> found;
    };
    std::string oneOrTwo;
    for (int i = 0; i < 11; ++i)
        oneOrTwo += "+(?|?" "?)";
    oneOrTwo += "x";
    const std::string condition = "*=" + oneOrTwo;
    const Case cases[] = {
        {"*(*(?)|*(?)|*(?))*(*(?)|*(?)|*(?))*(*(?)|*(?)|*(?))x", 0, {}},
        {oneOrTwo.c_str(), 0, {}},
        {condition.c_str(), request_find_condition, {}},
        {"Counter.!(1)", 0, {"Example.Counter.2"}},
        {"*=+(errors|visits)", request_find_condition, {"Example.Counter.1", "Example.Counter.2"}},
    };
    for (const Case& c : cases) {
        request_t* find = request_create_findObjects("Example", c.pattern, 0xFFFFFFFFu, c.attrs);
        Result res = call(find, 3000);
        request_destroy(find);
        EXPECT_TRUE(res.done) << c.pattern;
        EXPECT_TRUE(res.errors.empty()) << c.pattern;
        EXPECT_EQ(res.objects, c.found) << c.pattern;
    }
    request_t* tooLong = request_create_findObjects("Example", std::string(300, '*').c_str(), 0xFFFFFFFFu, 0);
    Result res = call(tooLong, 3000);
    request_destroy(tooLong);
    EXPECT_EQ(res.errors, std::vector<uint32_t>{dmbus_error_invalid_value});
}
