// Typed header codecs, filled directly through http_hdrFactory (so that
// values keep what the header store would trim) and written into a message.
#include "drive.h"
#include "header/header_internal.h"
#include "trace_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Writes a holder into a fresh request and returns the stored line.
std::string written(http_header_t* hdr, int* rc = nullptr)
{
    // Each call uses a fresh request, so the only header line in it is the one this holder writes.
    // The request is cleaned up before returning, so no stored line outlives the call.
    http_request_t rq{};
    http_requestInitialize(&rq);
    // The serializer's own result goes back through rc, so a test can see a -1 even when nothing
    // was stored.
    int r = http_hdrSerialize(hdr, &rq.msg);
    if (rc)
        *rc = r;
    std::string line;
    const char *name, *value;
    // The cursor is reset before walking. The first Next gives the one expected line, and the
    // result stays an empty string when the serializer stored nothing.
    http_msgHeadersReset(&rq.msg);
    if (http_msgHeadersNext(&rq.msg, &name, &value) == 0)
        line = std::string(name) + ": " + value;
    // A second Next must fail, so a holder that stores more than one line fails the test.
    EXPECT_NE(http_msgHeadersNext(&rq.msg, &name, &value), 0) << "one line only";
    http_requestCleanup(&rq);
    return line;
}

// Flattens a parameter list in list order. A key with a null value shows as "(none)", so a bare
// key (as in "text/html; ") can be told apart from an empty value.
std::vector<std::pair<std::string, std::string>> params(http_hdrParameter_t* kv)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (; kv; kv = kv->next)
        out.emplace_back(kv->key, kv->value ? kv->value : "(none)");
    return out;
}

using P = std::vector<std::pair<std::string, std::string>>;

// Parsing builds the parameter list in reverse of the text (q before charset), and the serializer
// writes in list order. So one parse and write swaps the order of the parameters.
TEST(ContentType, ParametersInReverseOrderAndBack)
{
    http_hdrContentType_t h{};
    h.header.code = HTTP_HDR_CONTENT_TYPE;
    ASSERT_EQ(http_hdrFactory(&h.header, "text/html; charset=utf-8; q=1"), 0);
    EXPECT_STREQ(h.type, "text");
    EXPECT_STREQ(h.subtype, "html");
    EXPECT_EQ(params(h.parameters), (P{{"q", "1"}, {"charset", "utf-8"}}));
    EXPECT_EQ(written(&h.header), "Content-Type: text/html; q=1; charset=utf-8");
    http_hdrCleanup(&h.header);
    // After cleanup the code is HTTP_HDR_ERROR and the value is null, so a holder must get its
    // code set again before reuse.
    EXPECT_EQ(h.header.code, HTTP_HDR_ERROR);
    EXPECT_EQ(h.header.value, nullptr);
}

// The trailing ';' row fails, while a trailing "; " gives one key "" with no value. Inside quotes,
// ';' is kept and \" becomes a plain quote. Spaces around ';' and '=' are dropped, and the key's
// case is kept ("Charset").
TEST(ContentType, Table)
{
    TraceLog log;
    struct Row {
        const char* value;
        int rc;
        P params;
    };
    const Row rows[] = {
        {"text/html", 0, {}},
        {"text/html;", -1, {}},
        {"text/html; ", 0, {{"", "(none)"}}},
        {"texthtml", -1, {}},
        {"multipart/form-data; boundary=\"a;b\\\"c\"", 0, {{"boundary", "a;b\"c"}}},
        {"text/plain ; Charset = \"utf-8\" ", 0, {{"Charset", "utf-8"}}},
    };
    for (const auto& r : rows) {
        // Each row gets a fresh holder. Parameters are checked on failed rows too, and those rows
        // expect an empty list.
        http_hdrContentType_t h{};
        h.header.code = HTTP_HDR_CONTENT_TYPE;
        EXPECT_EQ(http_hdrFactory(&h.header, r.value), r.rc) << r.value;
        EXPECT_EQ(params(h.parameters), r.params) << r.value;
        http_hdrCleanup(&h.header);
    }
    // The first notice ends in a space because nothing followed the ';' that failed to parse.
    EXPECT_TRUE(log.hasExactly(TRACE_LEVEL_NOTICE, "http-header", "unable to parse key values "));
    EXPECT_TRUE(log.hasExactly(TRACE_LEVEL_NOTICE, "http-header", "unable to parse content type texthtml"));
}

// Both entries for boundary are stored. Lookup finds "y", the later one in the text, because it
// comes first in the reversed list. Lookup also ignores the case of the name.
TEST(ContentType, ParameterNamesAreCaseInsensitive)
{
    http_hdrContentType_t h{};
    h.header.code = HTTP_HDR_CONTENT_TYPE;
    ASSERT_EQ(http_hdrFactory(&h.header, "multipart/form-data; boundary=\"x\"; boundary=y"), 0);
    EXPECT_STREQ(http_hdrGetParameter(h.parameters, "Boundary"), "y");
    EXPECT_EQ(http_hdrGetParameter(h.parameters, "other"), nullptr);
    http_hdrCleanup(&h.header);
}

TEST(ContentDisposition, QuotedFilenameRoundTrips)
{
    http_hdrContentDisposition_t h{};
    h.header.code = HTTP_HDR_CONTENT_DISPOSITION;
    // The quoted filename keeps its ';' through parsing, and the serializer puts the quotes back
    // when writing it.
    ASSERT_EQ(http_hdrFactory(&h.header, "attachment; filename=\"a;b.txt\""), 0);
    EXPECT_STREQ(h.disposition, "attachment");
    EXPECT_STREQ(http_hdrGetParameter(h.parameters, "filename"), "a;b.txt");
    EXPECT_EQ(written(&h.header), "Content-Disposition: attachment; filename=\"a;b.txt\"");
    http_hdrCleanup(&h.header);
    // Cleanup left HTTP_HDR_ERROR in the code, so the code has to be set again before the holder
    // takes a new value.
    h.header.code = HTTP_HDR_CONTENT_DISPOSITION;
    ASSERT_EQ(http_hdrFactory(&h.header, "attachment"), 0);
    // A disposition with no parameters leaves the list null.
    EXPECT_EQ(h.parameters, nullptr);
    http_hdrCleanup(&h.header);
}

TEST(ContentDisposition, InjectedLineIsRefused)
{
    // This holder is filled by hand with string literals and is never cleaned up. The value
    // carries CR LF and a second header; the serializer must refuse the whole header (-1) and
    // store no line.
    http_hdrContentDisposition_t h{};
    h.header.code = HTTP_HDR_CONTENT_DISPOSITION;
    // The fields are initialized in the order key, value, next.
    http_hdrParameter_t name{const_cast<char*>("filename"), const_cast<char*>("x\r\nSet-Cookie: a=b"), nullptr};
    h.disposition = const_cast<char*>("attachment");
    h.parameters = &name;
    int rc;
    EXPECT_EQ(written(&h.header, &rc), "");
    EXPECT_EQ(rc, -1);
}

TEST(Connection, TokensBothWays)
{
    // Spaces around commas and empty items are skipped. An unknown token such as "upgrade" adds no
    // bit, and parsing still succeeds.
    const std::pair<const char*, int> in[] = {
        {"Keep-Alive", HTTP_CONNECTION_KEEP_ALIVE},
        {" close , TE", HTTP_CONNECTION_CLOSE | HTTP_CONNECTION_TE},
        {"upgrade", 0},
        {",,close,,", HTTP_CONNECTION_CLOSE},
    };
    for (auto [value, bits] : in) {
        http_hdrConnection_t h{};
        h.header.code = HTTP_HDR_CONNECTION;
        EXPECT_EQ(http_hdrFactory(&h.header, value), 0);
        EXPECT_EQ(h.connection, bits) << value;
        http_hdrCleanup(&h.header);
    }
    // Writing uses a fixed token order: close, TE, Keep-Alive. In the rows, 7 writes all three
    // tokens and 6 writes TE with Keep-Alive. Zero bits writes no line and returns -1.
    const std::pair<int, const char*> out[] = {
        {2, "Connection: Keep-Alive"},
        {7, "Connection: close, TE, Keep-Alive"},
        {6, "Connection: TE, Keep-Alive"},
        {0, ""},
    };
    for (auto [bits, line] : out) {
        http_hdrConnection_t h{};
        h.header.code = HTTP_HDR_CONNECTION;
        h.connection = static_cast<http_connection_t>(bits);
        int rc;
        EXPECT_EQ(written(&h.header, &rc), line);
        EXPECT_EQ(rc, bits ? 0 : -1);
    }
}

TEST(TransferEncoding, OnlyChunked)
{
    TraceLog log;
    // Only the single token chunked, in any case, is accepted. A list or a trailing space gives
    // HTTP_TE_UNKNOWN, yet the factory still returns 0.
    const std::pair<const char*, http_transferEncoding_t> rows[] = {
        {"CHUNKED", HTTP_TE_CHUNKED}, {"chunked", HTTP_TE_CHUNKED}, {"gzip, chunked", HTTP_TE_UNKNOWN},
        {"chunked ", HTTP_TE_UNKNOWN}};
    for (auto [value, te] : rows) {
        http_hdrTransferEncoding_t h{};
        h.header.code = HTTP_HDR_TRANSFER_ENCODING;
        EXPECT_EQ(http_hdrFactory(&h.header, value), 0);
        EXPECT_EQ(h.transferEncoding, te) << value;
        http_hdrCleanup(&h.header);
    }
    EXPECT_TRUE(log.hasExactly(TRACE_LEVEL_NOTICE, "http", "unknown transfer encoding: gzip, chunked"));
    http_hdrTransferEncoding_t h{};
    h.header.code = HTTP_HDR_TRANSFER_ENCODING;
    h.transferEncoding = HTTP_TE_CHUNKED;
    EXPECT_EQ(written(&h.header), "Transfer-Encoding: chunked");
    // HTTP_TE_UNKNOWN cannot be written: the serializer returns -1 and stores nothing.
    h.transferEncoding = HTTP_TE_UNKNOWN;
    int rc;
    EXPECT_EQ(written(&h.header, &rc), "");
    EXPECT_EQ(rc, -1);
}

TEST(ContentLength, DigitsOnly)
{
    // Only plain decimal digits are taken: no sign, leading space, list or empty value, though
    // leading zeros are allowed. 5000000000 needs more than 32 bits. 18446744073709551616 is one
    // past the largest 64-bit unsigned value and must be refused.
    const std::pair<const char*, long long> rows[] = {
        {"42", 42}, {"5000000000", 5000000000LL}, {"0", 0}, {"007", 7},
        {"abc", -1}, {"-1", -1}, {"+5", -1}, {"5, 6", -1}, {" 5", -1}, {"", -1}, {"18446744073709551616", -1},
    };
    for (auto [value, length] : rows) {
        http_hdrContentLength_t h{};
        h.header.code = HTTP_HDR_CONTENT_LENGTH;
        int rc = http_hdrFactory(&h.header, value);
        EXPECT_EQ(rc, length < 0 ? -1 : 0) << value;
        if (length >= 0) {
            EXPECT_EQ(h.length, static_cast<uint64_t>(length)) << value;
        }
        http_hdrCleanup(&h.header);
    }
    http_hdrContentLength_t h{};
    h.header.code = HTTP_HDR_CONTENT_LENGTH;
    // Writing the largest uint64_t checks that the full unsigned range is printed with no sign.
    h.length = 18446744073709551615ULL;
    EXPECT_EQ(written(&h.header), "Content-Length: 18446744073709551615");
}

// Each parameter sets TZ for one run of the test, so date handling also runs under a zone other
// than UTC.
class DateCodec : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        setenv("TZ", GetParam(), 1);
        tzset();
    }
    void TearDown() override
    {
        // TZ is unset and tzset is called again, so later tests go back to the process default
        // zone.
        unsetenv("TZ");
        tzset();
    }
};

// The same expectations hold under both zones, which shows that neither reading nor writing uses
// local time.
TEST_P(DateCodec, ImfFixdateWrittenAllFormsReadAsUtc)
{
    http_hdrDate_t h{};
    h.header.code = HTTP_HDR_DATE;
    // The value 1 is one second past the epoch, written in IMF-fixdate form with GMT.
    h.date = 1;
    EXPECT_EQ(written(&h.header), "Date: Thu, 01 Jan 1970 00:00:01 GMT");
    // The IMF-fixdate, RFC 850 and asctime forms all give 784111777, and "+0000" is taken like
    // GMT. A nonzero offset, a missing zone, hour 25 and free text are refused.
    const std::pair<const char*, time_t> rows[] = {
        {"Thu, 01 Jan 1970 00:00:01 GMT", 1},
        {"Thu, 01 Jan 1970 00:00:01 +0000", 1},
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Sun, 06 Nov 1994 08:49:37 +0100", -1},
        {"Sun, 06 Nov 1994 08:49:37", -1},
        {"Sun, 06 Nov 1994 25:49:37 GMT", -1},
        {"yesterday", -1},
    };
    for (auto [value, t] : rows) {
        http_hdrDate_t d{};
        d.header.code = HTTP_HDR_DATE;
        int rc = http_hdrFactory(&d.header, value);
        EXPECT_EQ(rc, t < 0 ? -1 : 0) << value;
        if (t >= 0) {
            EXPECT_EQ(d.date, t) << value;
        }
        http_hdrCleanup(&d.header);
    }
}

// "XST-5:30" is a POSIX TZ value with a half-hour offset, so any use of local time would shift the
// results.
INSTANTIATE_TEST_SUITE_P(Zones, DateCodec, ::testing::Values("UTC0", "XST-5:30"));

// Dates the gateway meets past January 2038 (a cookie of today may well
// expire in 2040): an HTTP date and a cookie expiry read and written alike,
// on a 32-bit target too.
TEST(FarDates, ReadAndWrittenPast2038)
{
    static_assert(sizeof(time_t) == 8, "the build gives every target a 64-bit time_t");
    const struct {
        time_t t;
        const char* http;
        const char* cookie;
    } rows[] = {
        {2147483647, "Tue, 19 Jan 2038 03:14:07 GMT", "Tue, 19-Jan-2038 03:14:07 GMT"},
        {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT", "Tue, 19-Jan-2038 03:14:08 GMT"},
        {2208988800, "Sun, 01 Jan 2040 00:00:00 GMT", "Sun, 01-Jan-2040 00:00:00 GMT"},
        {4133980799, "Fri, 31 Dec 2100 23:59:59 GMT", "Fri, 31-Dec-2100 23:59:59 GMT"},
        {4294967296, "Sun, 07 Feb 2106 06:28:16 GMT", "Sun, 07-Feb-2106 06:28:16 GMT"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.http);
        http_hdrDate_t d{};
        d.header.code = HTTP_HDR_DATE;
        ASSERT_EQ(http_hdrFactory(&d.header, r.http), 0);
        // The HTTP form uses spaces in the date and the cookie form uses dashes. Each must parse
        // to the same t and be written back with the same text.
        EXPECT_EQ(d.date, r.t);
        EXPECT_EQ(written(&d.header), std::string("Date: ") + r.http);
        http_hdrCleanup(&d.header);

        http_hdrSetCookie_t c;
        // The Set-Cookie holder is set up by its own initializer rather than by setting the code
        // by hand.
        http_hdrSetCookieInitialize(&c);
        ASSERT_EQ(http_hdrFactory(&c.header, (std::string("a=1; expires=") + r.cookie).c_str()), 0);
        // The date is checked on the first cookie of the list, which is the only one here.
        EXPECT_EQ(c.cookies->expires, r.t);
        EXPECT_EQ(written(&c.header), std::string("Set-Cookie: a=1; expires=") + r.cookie);
        http_hdrSetCookieCleanup(&c);
    }
}

TEST(DefaultCodec, RawValueAndNoSentinelNames)
{
    // ETag has no typed codec, so the raw value is kept with its quotes. It is written under the
    // name spelled "ETAG".
    http_header_t h{HTTP_HDR_ETAG, nullptr};
    ASSERT_EQ(http_hdrFactory(&h, "\"v1\""), 0);
    EXPECT_STREQ(h.value, "\"v1\"");
    EXPECT_EQ(written(&h), "ETAG: \"v1\"");
    http_hdrCleanup(&h);
    // HTTP_HDR_CUSTOM and HTTP_HDR_ERROR have no name to write, so serializing them returns -1 and
    // stores nothing.
    for (http_headerCode_t code : {HTTP_HDR_CUSTOM, HTTP_HDR_ERROR}) {
        http_header_t c{code, const_cast<char*>("x")};
        int rc;
        EXPECT_EQ(written(&c, &rc), "");
        EXPECT_EQ(rc, -1);
    }
    // Code 99 has no codec, so the factory returns -1. Cleanup is still called on this holder.
    http_header_t out{static_cast<http_headerCode_t>(99), nullptr};
    EXPECT_EQ(http_hdrFactory(&out, "x"), -1);
    http_hdrCleanup(&out);
}

TEST(TypedHeaders, ThroughTheStore)
{
    http_request_t rq{};
    http_requestInitialize(&rq);
    // The head is fed and parsed by readMessage first. Typed headers are then filled from the
    // request's stored lines through http_requestHeader.
    Feeder feeder(Feed::Whole, "GET / HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n", false);
    ASSERT_TRUE(readMessage(&rq.msg, feeder).headOk);
    http_hdrContentType_t ct{};
    ct.header.code = HTTP_HDR_CONTENT_TYPE;
    ASSERT_EQ(http_requestHeader(&rq, &ct.header), 0);
    EXPECT_STREQ(ct.subtype, "plain");
    http_hdrCleanup(&ct.header);
    http_hdrConnection_t c{};
    c.header.code = HTTP_HDR_CONNECTION;
    ASSERT_EQ(http_requestHeader(&rq, &c.header), 0);
    EXPECT_EQ(c.connection, HTTP_CONNECTION_CLOSE);
    http_hdrCleanup(&c.header);
    // The log captures the notice from the Date lookup. That lookup fails (-1) because the request
    // carries no Date line.
    TraceLog log;
    http_hdrDate_t d{};
    d.header.code = HTTP_HDR_DATE;
    EXPECT_EQ(http_requestHeader(&rq, &d.header), -1);
    EXPECT_TRUE(log.has("header Date not found", "http-message"));
    http_requestCleanup(&rq);
}

TEST(CodecTables, EveryCodeHasAFactoryAndASerializer)
{
    // The test requires a factory and a serializer for every code below HTTP_HDR_COUNT. Free
    // entries are set for the three cookie codes and left null for Content-Length.
    for (int c = 0; c < HTTP_HDR_COUNT; ++c) {
        EXPECT_NE(hdr_factories[c], nullptr) << c;
        EXPECT_NE(hdr_serializers[c], nullptr) << c;
    }
    EXPECT_NE(hdr_frees[HTTP_HDR_COOKIE], nullptr);
    EXPECT_NE(hdr_frees[HTTP_HDR_SET_COOKIE], nullptr);
    EXPECT_NE(hdr_frees[HTTP_HDR_SET_COOKIE_2], nullptr);
    EXPECT_EQ(hdr_frees[HTTP_HDR_CONTENT_LENGTH], nullptr);
}

}  // namespace
