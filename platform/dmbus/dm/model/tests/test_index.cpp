// Look-ups by name, key and index beside the lists that walks use: every
// entry is found, walks keep the order entries were added in, and a taken
// name is refused.
#include "account_model.h"
#include "index.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

struct Named {
    std::string name;
};

struct Numbered {
    uint32_t index;
};

// The index against a plain map through a long run of inserts and erases
// in random order, so that probe runs wrap around the table and shift back
// (often in small tables, at every size on the way up in large ones).
template <typename T, typename KeyOf, typename Key>
void agreeWithMap(std::vector<std::unique_ptr<T>>& entries, Key (*keyOf)(const T*), unsigned seed = 7,
                  int steps = 30000)
{
    dm::Index<T, KeyOf> index;
    std::map<Key, T*> ref;
    std::mt19937 rng(seed);
    const int check = entries.size() < 100 ? 1 : 997;
    for (int step = 0; step < steps; ++step) {
        T* e = entries[rng() % entries.size()].get();
        if (ref.count(keyOf(e))) {
            index.erase(e);
            ref.erase(keyOf(e));
        } else {
            ASSERT_TRUE(index.insert(e));
            ref[keyOf(e)] = e;
        }
        if (step % check == 0 || step == steps - 1) {
            ASSERT_EQ(index.size(), ref.size());
            for (auto& x : entries) {
                auto r = ref.find(keyOf(x.get()));
                ASSERT_EQ(index.find(keyOf(x.get())), r == ref.end() ? nullptr : r->second) << step;
            }
        }
    }
    // Another entry of a taken key is refused, and erasing it leaves the holder.
    if (ref.empty()) {
        ASSERT_TRUE(index.insert(entries[0].get()));
        ref[keyOf(entries[0].get())] = entries[0].get();
    }
    T* held = ref.begin()->second;
    T twin = *held;
    EXPECT_FALSE(index.insert(&twin));
    index.erase(&twin);
    EXPECT_EQ(index.find(keyOf(held)), held);
}

TEST(Index, NamesAgreeWithAMapThroughInsertsAndErases)
{
    for (int size : {5, 13, 20, 40, 3000}) {
        std::vector<std::unique_ptr<Named>> entries;
        for (int i = 0; i < size; ++i)
            entries.push_back(std::make_unique<Named>(Named{"entry" + std::to_string(i)}));
        agreeWithMap<Named, dm::ByName, std::string_view>(entries,
                                                          [](const Named* n) { return std::string_view(n->name); });
    }
}

TEST(Index, IndexesAgreeWithAMapThroughInsertsAndErases)
{
    // Runs of neighbours and numbers far apart, as instances get them.
    for (uint32_t size : {7u, 20u, 30u, 3000u}) {
        std::vector<std::unique_ptr<Numbered>> entries;
        for (uint32_t i = 1; i <= size * 2 / 3; ++i)
            entries.push_back(std::make_unique<Numbered>(Numbered{i}));
        for (uint32_t i = 1; i <= size / 3; ++i)
            entries.push_back(std::make_unique<Numbered>(Numbered{UINT32_MAX - i * 4096}));
        agreeWithMap<Numbered, dm::ByIndex, uint32_t>(entries, [](const Numbered* n) { return n->index; });
    }
}

// Many small tables full to the brim: runs that cross the table's end, and
// entries moved back over it, are common there.
TEST(Index, SmallFullTablesAgreeWithAMap)
{
    for (unsigned seed = 1; seed <= 300; ++seed) {
        std::mt19937 rng(seed);
        std::vector<std::unique_ptr<Numbered>> entries;
        while (entries.size() < 8) {
            uint32_t k = static_cast<uint32_t>(rng()) | 1u;
            if (std::none_of(entries.begin(), entries.end(), [&](auto& e) { return e->index == k; }))
                entries.push_back(std::make_unique<Numbered>(Numbered{k}));
        }
        agreeWithMap<Numbered, dm::ByIndex, uint32_t>(entries, [](const Numbered* n) { return n->index; }, seed,
                                                      2000);
        if (HasFatalFailure())
            return;
    }
}

// Names compare as their bytes at every length, whichever byte differs,
// wherever they start in memory: the short ones are compared in loads of
// their first and last bytes.
TEST(Index, NamesCompareAsTheirBytes)
{
    char a[48];
    char b[48];
    for (size_t length = 0; length <= 40; ++length) {
        for (size_t offset = 0; offset < 4; ++offset) {
            char* x = a + offset;
            char* y = b + 3 - offset;
            for (size_t i = 0; i < length; ++i)
                x[i] = y[i] = static_cast<char>('a' + (i * 7) % 26);
            EXPECT_TRUE(dm::sameBytes(std::string_view(x, length), std::string_view(y, length))) << length;
            if (length) {
                EXPECT_FALSE(dm::sameBytes(std::string_view(x, length), std::string_view(y, length - 1))) << length;
            }
            for (size_t i = 0; i < length; ++i) {
                y[i] ^= 0x20;
                EXPECT_FALSE(dm::sameBytes(std::string_view(x, length), std::string_view(y, length)))
                    << length << " " << i;
                y[i] ^= 0x20;
            }
        }
    }
}

// Names of one length that end alike: one plain fingerprint for all, the
// names an attacker would choose against a scan that trusted it.
std::vector<std::unique_ptr<Named>> alikeNames(int n)
{
    std::vector<std::unique_ptr<Named>> names;
    for (int i = 0; i < n; ++i) {
        char text[32];
        std::snprintf(text, sizeof text, "n%05d.tail", i);
        names.push_back(std::make_unique<Named>(Named{text}));
    }
    return names;
}

std::vector<std::unique_ptr<Named>> ordinaryNames(int n)
{
    std::vector<std::unique_ptr<Named>> names;
    for (int i = 0; i < n; ++i)
        names.push_back(std::make_unique<Named>(Named{"Parameter" + std::to_string(i)}));
    return names;
}

// Up to the bound entries are scanned, past it hashed, and hashed again
// until half the bound: at every count on the way up, down and up again,
// each entry is found, the others are not, and a twin of a taken name is
// refused.
TEST(Index, ScannedUpToTheBoundHashedPastItAndScannedAgainAtHalf)
{
    using NameIndex = dm::Index<Named, dm::ByName>;
    const size_t bound = NameIndex::scannedUpTo;
    for (bool alike : {false, true}) {
        SCOPED_TRACE(alike ? "names alike" : "ordinary names");
        auto names = alike ? alikeNames(int(bound) * 2 + 8) : ordinaryNames(int(bound) * 2 + 8);
        NameIndex index;
        size_t in = 0; // names[0, in) are indexed
        auto check = [&](bool hashed) {
            ASSERT_EQ(index.size(), in);
            EXPECT_EQ(index.hashed(), hashed) << in;
            for (size_t i = 0; i < names.size(); ++i)
                ASSERT_EQ(index.find(names[i]->name), i < in ? names[i].get() : nullptr) << in << " " << i;
            if (in) {
                Named twin = *names[in - 1];
                EXPECT_FALSE(index.insert(&twin)) << in;
                index.erase(&twin);
                ASSERT_EQ(index.find(names[in - 1]->name), names[in - 1].get());
            }
        };
        check(false);
        while (in < names.size()) {
            ASSERT_TRUE(index.insert(names[in].get()));
            ++in;
            check(in > bound);
        }
        while (in > 0) {
            index.erase(names[--in].get());
            check(in > bound / 2);
        }
        while (in < bound + 2) {
            ASSERT_TRUE(index.insert(names[in].get()));
            ++in;
            check(in > bound);
        }
        // Emptied for reuse: scanned again in the room kept, hashed past the bound.
        index.empty();
        in = 0;
        check(false);
        while (in < bound + 2) {
            ASSERT_TRUE(index.insert(names[in].get()));
            ++in;
            check(in > bound);
        }
    }
}

// Past the bound the keyed hash places names, whatever their fingerprint:
// 2,000 names alike spread over the table as ordinary ones do.
TEST(Index, NamesAlikeSpreadOnceHashed)
{
    auto names = alikeNames(2000);
    dm::Index<Named, dm::ByName> index;
    for (auto& n : names)
        ASSERT_TRUE(index.insert(n.get()));
    ASSERT_TRUE(index.hashed());
    std::set<size_t> homes;
    for (auto& n : names)
        homes.insert(index.homeOf(n->name));
    // About 1,580 distinct homes in 4,096 slots for random places; one
    // cluster would give a handful.
    EXPECT_GT(homes.size(), 1200u);
}

// SipHash-2-4 against the reference vectors: key 00..0f, message 00..n-1.
TEST(KeyedHash, MatchesTheReferenceVectors)
{
    const dm::HashKey key = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
    const struct {
        size_t length;
        uint64_t hash;
    } cases[] = {{0, 0x726fdb47dd0e0e31ull},  {1, 0x74f839c593dc67fdull},  {2, 0x0d6c8009d9a94f5aull},
                 {3, 0x85676696d7fb7e2dull},  {4, 0xcf2794e0277187b7ull},  {7, 0xab0200f58b01d137ull},  {8, 0x93f5f5799a932462ull},
                 {9, 0x9e0082df0ba9e4b0ull},  {15, 0xa129ca6149be45e5ull}, {16, 0x3f2acc7f57c29bdbull},
                 {63, 0x958a324ceb064572ull}};
    char message[64];
    for (size_t i = 0; i < sizeof message; ++i)
        message[i] = static_cast<char>(i);
    for (const auto& c : cases)
        EXPECT_EQ(dm::keyedHash(key, std::string_view(message, c.length)), c.hash) << c.length;
    // An index hashes as its four little-endian bytes.
    EXPECT_EQ(dm::keyedHash(key, uint32_t(0x03020100)), 0xcf2794e0277187b7ull);
}

// The tables' own SipHash-1-3, which reads short names' last bytes in its
// own way, against highwayhash's: every length up to 64 at every offset of
// a word, and an index as its four little-endian bytes.
TEST(KeyedHash, TableHashIsSipHash13)
{
    const dm::HashKey keys[] = {{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull},
                                {0x9ae16a3b2f90404full, 0xc3a5c85c97cb3127ull}};
    unsigned char message[80];
    for (size_t i = 0; i < sizeof message; ++i)
        message[i] = static_cast<unsigned char>(i * 37 + 11);
    for (const auto& key : keys) {
        for (size_t offset = 0; offset < 8; ++offset)
            for (size_t length = 0; length <= 64; ++length) {
                const char* at = reinterpret_cast<const char*>(message + offset);
                EXPECT_EQ(dm::tableHash(key, std::string_view(at, length)), highwayhash::SipHash13(key, at, length))
                    << offset << " " << length;
            }
        const char bytes[4] = {0x00, 0x01, 0x02, 0x03};
        EXPECT_EQ(dm::tableHash(key, uint32_t(0x03020100)), highwayhash::SipHash13(key, bytes, sizeof bytes));
    }
}

// Where 200 names and 200 indexes start their probes in a table of 4,096
// slots, one line: what the test below compares across processes.
std::string homes()
{
    std::vector<std::unique_ptr<Named>> names;
    std::vector<std::unique_ptr<Numbered>> numbers;
    dm::Index<Named, dm::ByName> byName;
    dm::Index<Numbered, dm::ByIndex> byIndex;
    for (uint32_t i = 1; i <= 2048; ++i) {
        names.push_back(std::make_unique<Named>(Named{"entry" + std::to_string(i)}));
        numbers.push_back(std::make_unique<Numbered>(Numbered{i * 256}));
        byName.insert(names.back().get());
        byIndex.insert(numbers.back().get());
    }
    std::string out;
    for (size_t i = 0; i < 200; ++i)
        out += std::to_string(byName.homeOf(names[i]->name)) + "," + std::to_string(byIndex.homeOf(numbers[i]->index)) + " ";
    return out;
}

TEST(KeyedHash, DISABLED_PrintHomes)
{
    std::printf("homes: %s\n", homes().c_str());
}

// The same names in two processes: each draws its own key, so names chosen
// against one process's tables gain nothing in another's.
TEST(KeyedHash, TwoProcessesPlaceTheSameNamesDifferently)
{
    auto run = [] {
        struct Closer {
            void operator()(FILE* f) const { pclose(f); }
        };
        char self[4096] = {};
        if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
            return std::string();
        std::string command = std::string("'") + self +
                              "' --gtest_also_run_disabled_tests --gtest_filter=KeyedHash.DISABLED_PrintHomes";
        std::unique_ptr<FILE, Closer> out(popen(command.c_str(), "r"));
        std::string line;
        char buf[65536];
        while (out && std::fgets(buf, sizeof buf, out.get())) {
            if (std::strncmp(buf, "homes: ", 7) == 0)
                line = buf + 7;
        }
        return line;
    };
    const std::string first = run();
    const std::string second = run();
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first, second);
    // Within one process the places hold still.
    EXPECT_EQ(homes(), homes());
}

struct ModelIndex : ::testing::Test {
    datamodel_t* dm = datamodel_create();
    object_t* obj = object_addObject(datamodel_root(dm), "Obj", 0);
    ~ModelIndex() override { datamodel_destroy(dm); }
};

std::vector<std::string> scrambled(const char* prefix, int n)
{
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i)
        names.push_back(prefix + std::to_string((i * 7919) % n));
    return names;
}

TEST_F(ModelIndex, ParametersChildrenAndFunctionsFoundByNameInTheOrderAdded)
{
    const auto params = scrambled("P", 1500);
    const auto children = scrambled("C", 700);
    const auto functions = scrambled("F", 300);
    std::vector<void*> added;
    for (const auto& n : params)
        added.push_back(object_addParameter(obj, n.c_str(), parameter_type_uint32, 0));
    for (const auto& n : children)
        added.push_back(object_addObject(obj, n.c_str(), 0));
    for (const auto& n : functions)
        added.push_back(object_addFunction(obj, n.c_str(), function_type_bool, nullptr));

    std::vector<void*> walked;
    for (parameter_t* p = object_firstParameter(obj); p; p = object_nextParameter(p))
        walked.push_back(p);
    for (object_t* c = object_firstChild(obj); c; c = object_nextSibling(c))
        walked.push_back(c);
    for (function_t* f = object_firstFunction(obj); f; f = object_nextFunction(f))
        walked.push_back(f);
    EXPECT_EQ(walked, added);

    size_t i = 0;
    for (const auto& n : params)
        EXPECT_EQ(object_getParameter(obj, n.c_str()), added[i++]) << n;
    for (const auto& n : children)
        EXPECT_EQ(object_getObject(obj, n.c_str(), 0, 0), added[i++]) << n;
    for (const auto& n : functions)
        EXPECT_EQ(object_getFunction(obj, n.c_str()), added[i++]) << n;

    dmbus_error = dmbus_error_none;
    EXPECT_EQ(object_getParameter(obj, "P1500"), nullptr);
    EXPECT_EQ(dmbus_error, dmbus_error_not_found);
    EXPECT_EQ(object_getParameter(obj, "C3"), nullptr); // a child's name is no parameter's

    // Taken names are refused; the lists stay as they were.
    dmbus_error = dmbus_error_none;
    EXPECT_EQ(object_addParameter(obj, "P3", parameter_type_string, 0), nullptr);
    EXPECT_EQ(dmbus_error, dmbus_error_already_exists);
    dmbus_error = dmbus_error_none;
    EXPECT_EQ(object_addObject(obj, "C699", 0), nullptr);
    EXPECT_EQ(dmbus_error, dmbus_error_already_exists);
    dmbus_error = dmbus_error_none;
    EXPECT_EQ(object_addFunction(obj, "F0", function_type_void, nullptr), nullptr);
    EXPECT_EQ(dmbus_error, dmbus_error_already_exists);
    EXPECT_EQ(object_parameterCount(obj), 1500u);
    EXPECT_EQ(object_childCount(obj), 700u);
    EXPECT_EQ(object_getParameter(obj, "P3"), added[std::find(params.begin(), params.end(), "P3") - params.begin()]);
}

TEST_F(ModelIndex, InstancesByKeyAndIndexThroughDeletesAndRollbacks)
{
    object_t* tmpl = object_addObject(obj, "T", object_attr_template);
    ASSERT_NE(object_addParameter(tmpl, "Name", parameter_type_string, 0), nullptr);
    std::map<std::string, object_t*> live; // by key
    std::vector<object_t*> order;
    for (int i = 0; i < 900; ++i) {
        std::string key = "k" + std::to_string((i * 389) % 900);
        object_t* inst = object_createInstance(tmpl, 0, key.c_str());
        ASSERT_NE(inst, nullptr);
        live[key] = inst;
        order.push_back(inst);
    }
    ASSERT_TRUE(object_commit(tmpl));
    for (size_t i = 0; i < order.size(); i += 3) {
        ASSERT_TRUE(object_delete(order[i]));
        live.erase(object_name(order[i], path_attr_key_notation));
    }
    ASSERT_TRUE(object_commit(tmpl));
    std::vector<object_t*> kept;
    for (size_t i = 0; i < order.size(); ++i) {
        if (i % 3)
            kept.push_back(order[i]);
    }
    // Staged and rolled back: gone from the indexes as from the list.
    for (int i = 0; i < 200; ++i)
        ASSERT_NE(object_createInstance(tmpl, 0, ("rolled" + std::to_string(i)).c_str()), nullptr);
    ASSERT_TRUE(object_rollback(tmpl));
    // A deleted key may be used again; it comes last.
    object_t* again = object_createInstance(tmpl, 70000, "k0");
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(object_commit(tmpl));
    live["k0"] = again;
    kept.push_back(again);

    std::vector<object_t*> walked;
    for (object_t* i = object_firstInstance(tmpl); i; i = object_nextInstance(i))
        walked.push_back(i);
    EXPECT_EQ(walked, kept);
    for (int i = 0; i < 900; ++i) {
        std::string key = "k" + std::to_string(i);
        auto it = live.find(key);
        object_t* want = it == live.end() ? nullptr : it->second;
        EXPECT_EQ(object_getObject(tmpl, key.c_str(), path_attr_key_notation, 0), want) << key;
    }
    for (object_t* inst : order) {
        bool alive = std::find(kept.begin(), kept.end(), inst) != kept.end();
        if (!alive)
            continue;
        std::string index = std::to_string(object_index(inst));
        EXPECT_EQ(object_getObject(tmpl, index.c_str(), 0, 0), inst) << index;
    }
    EXPECT_EQ(object_getObject(tmpl, "70000", 0, 0), again);
    EXPECT_EQ(object_getObject(tmpl, "rolled3", path_attr_key_notation, 0), nullptr);

    dmbus_error = dmbus_error_none;
    EXPECT_EQ(object_createInstance(tmpl, 0, "k1"), nullptr);
    EXPECT_EQ(dmbus_error, dmbus_error_already_exists);
    dmbus_error = dmbus_error_none;
    EXPECT_EQ(object_createInstance(tmpl, 70000, "new"), nullptr);
    EXPECT_EQ(dmbus_error, dmbus_error_already_exists);
    EXPECT_EQ(object_instanceCount(tmpl), kept.size());
}

// Instances by key and index while a template's count crosses the bound
// where its tables switch between scanned and hashed, down and up again:
// keys alike, deleted ones gone, a deleted key and index taken again by a
// new instance found as that one.
TEST_F(ModelIndex, InstancesFoundAtEveryCountAcrossTheScannedBound)
{
    object_t* tmpl = object_addObject(obj, "T", object_attr_template);
    ASSERT_NE(tmpl, nullptr);
    const int total = 40;
    auto keyOf = [](int i) {
        char text[32];
        std::snprintf(text, sizeof text, "k%05d_tail", i);
        return std::string(text);
    };
    std::map<std::string, object_t*> live;
    auto check = [&](const char* when) {
        ASSERT_EQ(object_instanceCount(tmpl), live.size()) << when;
        for (int i = 0; i < total + 10; ++i) {
            auto it = live.find(keyOf(i));
            object_t* want = it == live.end() ? nullptr : it->second;
            ASSERT_EQ(object_getObject(tmpl, keyOf(i).c_str(), path_attr_key_notation, 0), want) << when << " " << i;
        }
        for (auto& [key, inst] : live) {
            std::string index = std::to_string(object_index(inst));
            ASSERT_EQ(object_getObject(tmpl, index.c_str(), 0, 0), inst) << when << " " << key;
        }
    };
    for (int i = 0; i < total; ++i) {
        object_t* inst = object_createInstance(tmpl, 0, keyOf(i).c_str());
        ASSERT_NE(inst, nullptr);
        live[keyOf(i)] = inst;
        ASSERT_TRUE(object_commit(tmpl));
        check("adding");
    }
    // Down to three, the first and last by turns.
    for (int lo = 0, hi = total - 1; live.size() > 3;) {
        std::string key = keyOf(live.size() % 2 ? lo++ : hi--);
        ASSERT_TRUE(object_delete(live[key]));
        ASSERT_TRUE(object_commit(tmpl));
        live.erase(key);
        check("deleting");
    }
    // Up again: deleted keys taken again, then new ones.
    for (int i = 0; live.size() < 30; ++i) {
        if (live.count(keyOf(i)))
            continue;
        object_t* inst = object_createInstance(tmpl, 0, keyOf(i).c_str());
        ASSERT_NE(inst, nullptr);
        live[keyOf(i)] = inst;
        ASSERT_TRUE(object_commit(tmpl));
        check("adding again");
    }
}

// What a template gains later reaches its instances, last in their walks;
// an instance that took a parameter of that name first keeps finding its own.
// Short lists are walked, long ones indexed: both ways.
TEST_F(ModelIndex, LaterTemplateParametersReachInstances)
{
    for (int extra : {0, 20}) {
        SCOPED_TRACE(extra);
        object_t* tmpl = object_addObject(obj, ("T" + std::to_string(extra)).c_str(),
                                          object_attr_template | object_attr_accept_parameters);
        ASSERT_NE(object_addParameter(tmpl, "A", parameter_type_string, 0), nullptr);
        for (int i = 0; i < extra; ++i)
            ASSERT_NE(object_addParameter(tmpl, ("X" + std::to_string(i)).c_str(), parameter_type_bool, 0), nullptr);
        object_t* one = object_createInstance(tmpl, 0, "one");
        object_t* two = object_createInstance(tmpl, 0, "two");
        ASSERT_TRUE(one && two && object_commit(tmpl));
        parameter_t* own = object_addParameter(two, "B", parameter_type_uint32, 0);
        ASSERT_NE(own, nullptr);
        parameter_t* def = object_addParameter(tmpl, "B", parameter_type_string, 0);
        ASSERT_NE(def, nullptr);
        parameter_t* copied = object_getParameter(one, "B");
        ASSERT_NE(copied, nullptr);
        EXPECT_EQ(parameter_definition(copied), def);
        EXPECT_EQ(object_nextParameter(copied), nullptr);
        EXPECT_EQ(object_getParameter(two, "B"), own);
        // More names later: the instance's own still answers.
        for (int i = 0; i < 10; ++i)
            ASSERT_NE(object_addParameter(tmpl, ("Y" + std::to_string(i)).c_str(), parameter_type_bool, 0), nullptr);
        EXPECT_EQ(object_getParameter(two, "B"), own);
        EXPECT_NE(object_getParameter(two, "Y9"), nullptr);
    }
}

} // namespace
