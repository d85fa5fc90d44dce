/*
 * Exercises the incremental parser. jsonvp_parserInitialize binds a callback; each
 * jsonvp_parserParse call reads what the stream holds and hands completed roots to the callback;
 * jsonvp_parserCleanup releases the state. Collector keeps each delivered root as written text,
 * and Pipe gives a non-blocking stream so one document can be fed across several calls. The tests
 * cover tokens cut between reads, running dry versus a real error, resets after errors and
 * documents, end of file on blocking files, and callback refusal. They also cover a per-token byte
 * limit that survives resets.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "jsonvp_test_util.h"

namespace {

/* A parser whose callback keeps every document as written text. */
struct Collector {
    jsonvp_parser_t parser; // first member: the callback gets back here
    std::vector<std::string> documents;
    bool accept = true;

    static bool onDocument(jsonvp_parser_t* parser, variant_t* root)
    {
        auto* self = reinterpret_cast<Collector*>(parser);
        self->documents.push_back(writeToString(root).text);
        // The delivered root is freed here once written out, so each root is released as soon as
        // it has been recorded.
        VariantFree()(root);
        // Returning false makes jsonvp_parserParse fail, as CallbackRefusalFailsTheParse checks.
        return self->accept;
    }
    Collector() { EXPECT_TRUE(jsonvp_parserInitialize(&parser, onDocument)); }
    ~Collector() { jsonvp_parserCleanup(&parser); }
};

/* A non-blocking pipe read through stdio. */
struct Pipe {
    FILE* reader = nullptr;
    int writeFd = -1;
    Pipe()
    {
        int fds[2];
        // With O_NONBLOCK, a read on an empty pipe returns EAGAIN at once instead of waiting, and
        // this is how the parser sees the stream run dry.
        EXPECT_EQ(pipe2(fds, O_NONBLOCK), 0);
        reader = fdopen(fds[0], "r");
        writeFd = fds[1];
    }
    ~Pipe()
    {
        // Closing the write end first lets the reader see end of file before the reading stream is
        // closed.
        closeWriter();
        fclose(reader);
    }
    void write(const std::string& text)
    {
        ASSERT_EQ(::write(writeFd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void closeWriter()
    {
        if (writeFd >= 0)
            close(writeFd);
        writeFd = -1;
    }
};

TEST(ParserStream, ContinuesAfterNonBlockingStreamRunsDry)
{
    TraceCapture trace;
    Collector c;
    Pipe p;
    p.write(R"({"a":[1,2)");
    EXPECT_TRUE(jsonvp_parserParse(&c.parser, p.reader));
    EXPECT_TRUE(c.documents.empty());
    // Running dry is not a failure: the call returns true, holds the partial tree and traces once
    // that it needs more data.
    EXPECT_EQ(trace.count("http stream need more data"), 1u);
    p.write(",3]}");
    p.closeWriter();
    // With the writer closed, this read reaches end of file after the rest, and the document is
    // completed from the state kept since the first call.
    EXPECT_TRUE(jsonvp_parserParse(&c.parser, p.reader));
    EXPECT_EQ(c.documents, std::vector<std::string>{R"({"a":[1,2,3]})"});
}

TEST(ParserStream, NumberCutBetweenReadsIsJoined)
{
    Collector c;
    Pipe p;
    // The digits 12 and 34 arrive in separate calls yet form one number, as do -5 and 6, giving
    // [1234,-56].
    p.write("[12");
    EXPECT_TRUE(jsonvp_parserParse(&c.parser, p.reader));
    p.write("34,-5");
    EXPECT_TRUE(jsonvp_parserParse(&c.parser, p.reader));
    p.write("6]");
    EXPECT_TRUE(jsonvp_parserParse(&c.parser, p.reader));
    EXPECT_EQ(c.documents, std::vector<std::string>{"[1234,-56]"});
}

TEST(ParserStream, StringCutBetweenReadsIsJoined)
{
    // Cut inside the text, between a backslash and the quote it escapes,
    // and inside a \u escape.
    Collector c;
    Pipe p;
    for (const char* piece : {"[\"ab", "c\\", "\"d\\u00", "e9\", 1,\"x", "\"]"}) {
        p.write(piece);
        ASSERT_TRUE(jsonvp_parserParse(&c.parser, p.reader)) << piece;
    }
    EXPECT_EQ(c.documents, std::vector<std::string>{"[\"abc\\\"d\xc3\xa9\",1,\"x\"]"});
}

TEST(ParserStream, OneByteAtATimeGivesTheSameTree)
{
    const std::string doc =
        R"( {"k\"ey":[1.5e2,-12,true,false,null,"\u00e9\n",{"x":{}}],"n":18,"e":[]})";
    Collector c;
    Pipe p;
    for (char ch : doc) {
        p.write(std::string(1, ch));
        ASSERT_TRUE(jsonvp_parserParse(&c.parser, p.reader)) << "at " << ch;
    }
    // Every call but the last ran dry inside the document; the last one
    // closed the root and delivered it.
    ASSERT_EQ(c.documents.size(), 1u);
    // Feeding byte by byte must give the same tree as parsing the whole text at once.
    EXPECT_EQ(c.documents[0], roundTrip(doc));
}

TEST(ParserStream, StaleEagainDoesNotHideAParseError)
{
    TraceCapture trace;
    Collector c;
    Pipe p;
    p.write(R"({"a":x)");
    // errno holds EAGAIN before the call, so a leftover value could be mistaken for a dry stream.
    // The call must still fail and trace only the parse error.
    errno = EAGAIN;
    EXPECT_FALSE(jsonvp_parserParse(&c.parser, p.reader));
    EXPECT_EQ(trace.count("http stream need more data"), 0u);
    EXPECT_EQ(trace.count("yajl error: "), 1u);
    // The parser was reset: a fresh document parses.
    p.write("[7]");
    p.closeWriter();
    EXPECT_TRUE(jsonvp_parserParse(&c.parser, p.reader));
    EXPECT_EQ(c.documents, std::vector<std::string>{"[7]"});
}

TEST(ParserStream, CompletedDocumentOnNonBlockingStreamIsDeliveredAndReset)
{
    Collector c;
    Pipe p;
    p.write("[1]");
    // Each document completes within its own call and is delivered there; the parser is then ready
    // for the next one.
    EXPECT_TRUE(jsonvp_parserParse(&c.parser, p.reader));
    p.write("[2]");
    EXPECT_TRUE(jsonvp_parserParse(&c.parser, p.reader));
    EXPECT_EQ(c.documents, (std::vector<std::string>{"[1]", "[2]"}));
}

// Returns a rewound temporary file, which is a blocking stream holding exactly text.
FILE* fileWith(const std::string& text)
{
    FILE* f = tmpfile();
    fwrite(text.data(), 1, text.size(), f);
    rewind(f);
    return f;
}

TEST(ParserStream, BlockingStreamDeliversFirstDocumentThenFailsAtEof)
{
    TraceCapture trace;
    Collector c;
    FILE* f = fileWith(R"({"a":1} {"b":2})");
    // On a blocking file the first call returns after the first document. The second call then
    // fails with premature EOF and delivers nothing more.
    EXPECT_TRUE(jsonvp_parserParse(&c.parser, f));
    EXPECT_EQ(c.documents, std::vector<std::string>{R"({"a":1})"});
    EXPECT_FALSE(jsonvp_parserParse(&c.parser, f));
    EXPECT_EQ(trace.count("yajl error: parse error: premature EOF"), 1u);
    EXPECT_EQ(c.documents.size(), 1u);
    fclose(f);
}

TEST(ParserStream, LongDocumentsAcrossManyReads)
{
    // Many members, and one string far longer than a read with escapes
    // along the way; both several reads long.
    std::string members = "{";
    for (int i = 0; i < 400; ++i)
        members += (i ? ",\"" : "\"") + std::to_string(i) + "\":\"" + std::string(500, 'a' + i % 26) + "\\n\"";
    members += "}";
    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += "abcdefgh\\\"";
    std::string string = "{\"s\":\"" + text + "\",\"n\":12345}";
    for (const std::string& doc : {members, string}) {
        ASSERT_GT(doc.size(), 3u * 65536u);
        Collector c;
        FILE* f = fileWith(doc);
        EXPECT_TRUE(jsonvp_parserParse(&c.parser, f));
        fclose(f);
        ASSERT_EQ(c.documents.size(), 1u);
        EXPECT_EQ(c.documents[0], roundTrip(doc));
        EXPECT_EQ(c.documents[0], doc);  // both are already compact
    }
}

TEST(ParserStream, EmptyStreamFails)
{
    Collector c;
    FILE* f = fileWith("  ");
    // A stream holding only blanks yields no document, and the call fails.
    EXPECT_FALSE(jsonvp_parserParse(&c.parser, f));
    fclose(f);
}

TEST(ParserStream, WithoutCallbackDocumentIsReleased)
{
    TraceCapture trace;
    jsonvp_parser_t parser;
    // A null callback is accepted at initialisation.
    ASSERT_TRUE(jsonvp_parserInitialize(&parser, nullptr));
    FILE* f = fileWith(R"({"a":[{"b":"c"}]})");
    EXPECT_TRUE(jsonvp_parserParse(&parser, f));
    fclose(f);
    jsonvp_parserCleanup(&parser);
    // Each completed root is then released by the parser itself, and the parser traces that no
    // callback is registered.
    EXPECT_EQ(trace.count("no callback is registered"), 1u);
}

TEST(ParserStream, CallbackRefusalFailsTheParse)
{
    Collector c;
    c.accept = false;
    FILE* f = fileWith("[1]");
    EXPECT_FALSE(jsonvp_parserParse(&c.parser, f));
    // The callback ran once, for the refused document, before the failure.
    EXPECT_EQ(c.documents.size(), 1u);
    fclose(f);
}

TEST(ParserStream, CleanupReleasesUnfinishedDocument)
{
    Collector c;
    Pipe p;
    p.write(R"({"a":[{"b":["x",{"c":)");
    // The call returns true with five containers still open, which cleanup must then release.
    EXPECT_TRUE(jsonvp_parserParse(&c.parser, p.reader));
    // The destructor's cleanup frees the open containers (checked by ASan).
}

// refused tells whether the parser must reject doc under a 16-byte limit.
struct LimitCase {
    std::string doc;
    bool refused;
};

/* The limit counts a token's bytes as written: a string's or key's between
 * its quotes, a number's characters. */
TEST(ParserStream, TheTokenLimitRefusesALongerTokenAndIsKept)
{
    // With a limit of 16, sixteen s pass and seventeen fail. Eight s plus four \n escapes count 16
    // written bytes and pass. A 17-byte key fails. Sixteen digits pass and seventeen fail.
    const std::string sixteen(16, 's');
    const LimitCase cases[] = {
        {"[\"" + sixteen + "\"]", false},
        {"[\"" + sixteen + "x\"]", true},
        {"[\"" + std::string(8, 's') + "\\n\\n\\n\\n\"]", false},
        {"{\"" + sixteen + "x\":1}", true},
        {"[1234567890123456]", false},
        {"[12345678901234567]", true},
        {"[\"" + std::string(60000, 's') + "\"]", true},
    };
    for (const LimitCase& c : cases) {
        // Each case is fed in 3-byte pieces and then whole, so the limit is tested both across
        // reads and within one read.
        for (size_t piece : {size_t(3), c.doc.size()}) {
            TraceCapture trace;
            Collector col;
            jsonvp_parserSetTokenLimit(&col.parser, 16);
            Pipe p;
            bool result = true;
            // Feeding stops at the first failing call, so the rest of a refused document is never
            // written.
            for (size_t at = 0; at < c.doc.size() && result; at += piece) {
                p.write(c.doc.substr(at, piece));
                // errno is cleared before each call, so the EMSGSIZE check below can only see what
                // the last call set.
                errno = 0;
                result = jsonvp_parserParse(&col.parser, p.reader);
            }
            if (c.refused) {
                EXPECT_FALSE(result) << c.doc.substr(0, 40);
                EXPECT_EQ(errno, EMSGSIZE);
                EXPECT_EQ(trace.count("token longer than the limit of 16 bytes"), 1u);
                EXPECT_TRUE(col.documents.empty());
            } else {
                EXPECT_TRUE(result) << c.doc;
                EXPECT_EQ(col.documents, std::vector<std::string>{roundTrip(c.doc)});
            }
            // The limit outlives the reset: the next document is held to it.
            p.write("[\"" + sixteen + "xx\"]");
            // Closing the writer lets this call run to end of file; the 18-byte string exceeds the
            // limit of 16 that was set before the reset.
            p.closeWriter();
            EXPECT_FALSE(jsonvp_parserParse(&col.parser, p.reader));
            EXPECT_EQ(errno, EMSGSIZE);
        }
    }
}

TEST(ParserStream, BadArgumentsFail)
{
    // A null parser or a null stream is rejected; for cleanup of null, the test only requires that
    // the call returns.
    EXPECT_FALSE(jsonvp_parserInitialize(nullptr, nullptr));
    jsonvp_parserCleanup(nullptr);
    Collector c;
    EXPECT_FALSE(jsonvp_parserParse(nullptr, stdin));
    EXPECT_FALSE(jsonvp_parserParse(&c.parser, nullptr));
}

} // namespace
