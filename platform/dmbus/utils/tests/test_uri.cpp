/*
 * Exercises uri_parse, which splits an address into scheme, host, port and an optional path, and
 * returns null with dmbus_error_invalid_uri for malformed text. The Uri alias wraps each result in
 * a unique_ptr whose deleter is uri_destroy. Each parsed object is therefore released at the end
 * of its loop iteration, even when an ASSERT leaves the test early.
 */
#include <dmbus/utils/error.h>
#include <dmbus/utils/uri.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

using Uri = std::unique_ptr<uri_t, decltype(&uri_destroy)>;

Uri parse(const char* text) { return Uri(uri_parse(text), &uri_destroy); }

struct GoodRow {
    const char* text;
    const char* scheme;
    const char* host;
    const char* port;
    const char* path; // nullptr: no path
};

TEST(Uri, ParsesTheAddressForms)
{
    // For an ipc host the port field holds the socket path with its braces or square brackets
    // removed, and a colon inside the brackets belongs to the path. A bracketed IPv6 host is
    // returned without its brackets, and a port may also sit in square brackets.
    const GoodRow rows[] = {
        {"dmbus://ipc:{/var/run/dmbus_sys}", "dmbus", "ipc", "/var/run/dmbus_sys", nullptr},
        {"dmbus://ipc:[/var/run/dmbus_sys]", "dmbus", "ipc", "/var/run/dmbus_sys", nullptr},
        {"dmbus://ipc:{/var/run/dmbus_sys}/UserManagement/User",
         "dmbus", "ipc", "/var/run/dmbus_sys", "/UserManagement/User"},
        {"dmbus://ipc:[/tmp/a:b]/", "dmbus", "ipc", "/tmp/a:b", "/"},
        {"dmbus://127.0.0.1:9000", "dmbus", "127.0.0.1", "9000", nullptr},
        {"dmbus://gw.local:9000/Device/Wan Port", "dmbus", "gw.local", "9000", "/Device/Wan Port"},
        {"dmbus://10.0.0.1:[9000]", "dmbus", "10.0.0.1", "9000", nullptr},
        {"dmbus://[::1]:65535/", "dmbus", "::1", "65535", "/"},
        {"dmbus://[fe80::1]:0", "dmbus", "fe80::1", "0", nullptr},
        {"other://host:1", "other", "host", "1", nullptr}, // the caller judges the scheme
    };
    for (const auto& r : rows) {
        Uri uri = parse(r.text);
        ASSERT_NE(uri, nullptr) << r.text;
        EXPECT_STREQ(uri_getScheme(uri.get()), r.scheme) << r.text;
        EXPECT_STREQ(uri_getHost(uri.get()), r.host) << r.text;
        EXPECT_STREQ(uri_getPort(uri.get()), r.port) << r.text;
        // EXPECT_STREQ treats two null pointers as equal, so rows without a path require getPath
        // to return null.
        EXPECT_STREQ(uri_getPath(uri.get()), r.path) << r.text;
        // When the row expects no path the path field must be null; otherwise this compares the
        // field with itself and always passes.
        EXPECT_EQ(uri->path, r.path ? uri->path : nullptr);
    }
}

TEST(Uri, MalformedTextsFailWithInvalidUri)
{
    // The rejected texts cover missing parts, unbalanced or mismatched brackets, and trailing text
    // after a socket or port. They also cover ports above 65535 or not written as plain digits,
    // spaces, a bracketed ipc host, and control characters.
    const char* rows[] = {
        "",
        "dmbus",
        "dmbus://",
        "://ipc:{/x}",
        "1dmbus://h:1",
        "dmbus:/ipc:{/x}",
        "dmbus://ipc",
        "dmbus://ipc:",
        "dmbus://ipc:/var/run/dmbus_sys",   // a socket path needs its brackets
        "dmbus://ipc:{}",
        "dmbus://ipc:{/x",
        "dmbus://ipc:[/x}",
        "dmbus://ipc:{/x}junk",
        "dmbus://host",
        "dmbus://host:",
        "dmbus://:9000",
        "dmbus://host:65536",
        "dmbus://host:123456",
        "dmbus://host:-1",
        "dmbus://host:port",
        "dmbus://host:9000path",
        "dmbus://ho st:9000",
        "dmbus://host:90 00",
        "dmbus://[ipc]:{/x}",
        "dmbus://[::1:9000",
        "dmbus://[::1]9000",
        "dmbus://h:1/a\nb",
        "dmbus://ipc:{/x\x01}",
    };
    for (const char* text : rows) {
        // Reset before each row so that every rejection must set invalid_uri on its own.
        dmbus_error = dmbus_error_none;
        Uri uri = parse(text);
        EXPECT_EQ(uri, nullptr) << "accepted: " << text;
        EXPECT_EQ(dmbus_error, dmbus_error_invalid_uri) << text;
    }
}

TEST(Uri, NullIsHandledEverywhere)
{
    dmbus_error = dmbus_error_none;
    // A null text is a parameter error, not an invalid URI, and the getters and destroy accept
    // null.
    EXPECT_EQ(uri_parse(nullptr), nullptr);
    EXPECT_EQ(dmbus_error, dmbus_error_invalid_parameter);
    EXPECT_EQ(uri_getScheme(nullptr), nullptr);
    EXPECT_EQ(uri_getHost(nullptr), nullptr);
    EXPECT_EQ(uri_getPort(nullptr), nullptr);
    EXPECT_EQ(uri_getPath(nullptr), nullptr);
    uri_destroy(nullptr);
}

} // namespace
