// The example server run as a user that may not read all of its root: each
// failure to reach a file gets the status that says why, said once in the
// trace with the path, and a compressed variant it may not read leaves the
// plain file to answer.
#include "tvrhttpd_fixture.h"

#include <sys/stat.h>

namespace {

class TvrhttpdFiles : public TvrhttpdTest {};

TEST_F(TvrhttpdFiles, EachFailureToReachAFileAnswersWhatItIs)
{
    ASSERT_EQ(system("mkdir -p /tmp/www/locked && chmod 777 /tmp/up"), 0);
    const std::string name253 = std::string(249, 'n') + ".txt";  // its ".gz" is past the 255 a name may have
    writeFile("/tmp/www/" + name253, "long name");
    writeFile("/tmp/www/secret.txt", "not for the server");
    writeFile("/tmp/www/locked/in.txt", "behind a locked directory");
    writeFile("/tmp/www/app.js", "plain script");
    writeFile("/tmp/www/app.js.gz", "a variant the server may not read");
    ASSERT_EQ(chmod("/tmp/www/secret.txt", 0600), 0);
    ASSERT_EQ(chmod("/tmp/www/app.js.gz", 0600), 0);
    ASSERT_EQ(chmod("/tmp/www/locked", 0700), 0);
    // Files and directories are root's; the server runs as nobody.
    runAs = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    start();
    struct Case {
        std::string path;
        std::string answer;  // status, then the body of a 200
        const char* traced;  // the file the refusal names once, nullptr: none
    };
    const Case cases[] = {
        {"/hello.txt", "200 Hello, world!", nullptr},
        {"/" + name253, "200 long name", nullptr},
        {"/app.js", "200 plain script", nullptr},
        {"/secret.txt", "403 ", "file /tmp/www/secret.txt: Permission denied"},
        {"/locked/in.txt", "403 ", "file /tmp/www/locked/in.txt: Permission denied"},
        {"/hello.txt/x", "404 ", nullptr},
        {"/absent.txt", "404 ", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = runClient(loop, curl({"-s", "-o", "/tmp/got", "-D", "/tmp/head", "-w", "%{http_code} ", url(c.path)}));
        std::string got = r.out + (r.out == "200 " ? readFile("/tmp/got") : "");
        EXPECT_EQ(got, c.answer) << r.err;
        EXPECT_EQ(readFile("/tmp/head").find("Content-Encoding"), std::string::npos);
        server->poll();
        if (c.traced) {
            EXPECT_EQ(occurrences(server->err, c.traced), 1u) << server->err;
        }
    }
    EXPECT_TRUE(stop()) << server->err;
}

}  // namespace
