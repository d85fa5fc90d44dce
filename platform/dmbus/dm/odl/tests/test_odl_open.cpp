// Every file of a load is found through no link that someone else could
// have planted, anywhere in its path, and judged before anything opens it:
// a FIFO, a device or a directory is refused without waiting and without
// its open running.
#include "dump.h"

#include <dmbus/utils/error.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using odltest::Model;
using odltest::TempDir;

namespace {

constexpr uid_t nobody = 65534;

struct Outcome {
    enum { loaded, refused, blocked, skipped } status;
    std::string why;
};

// A load in a child process, so that one that blocks shows as a failure
// rather than as a test that never ends. prepare runs in the child first
// (dropping rights, changing its mounts); false there skips.
Outcome loadInChild(const std::string& file, const std::function<bool()>& prepare = {})
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return {Outcome::skipped, "no pipe"};
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        if (prepare && !prepare())
            _exit(3);
        Model m;
        const bool ok = datamodel_loadDefinition(m.dm, file.c_str());
        const char* why = ok ? "" : datamodel_definitionError(m.dm);
        const ssize_t n = write(out[1], why, std::strlen(why));
        _exit(n < 0 ? 4 : ok ? 0 : 1);
    }
    close(out[1]);
    struct Reap {
        pid_t pid;
        int fd;
        ~Reap()
        {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
            close(fd);
        }
    } reap{pid, out[0]};
    // Safety net only: a load that does not block ends at once.
    for (int i = 0; i < 6000; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) != pid) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        reap.pid = -1;
        std::string why;
        char buf[4096];
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
            why.append(buf, static_cast<size_t>(n));
        if (!WIFEXITED(status) || WEXITSTATUS(status) > 3)
            return {Outcome::refused, "the child failed: " + std::to_string(status)};
        if (WEXITSTATUS(status) == 3)
            return {Outcome::skipped, why};
        return {WEXITSTATUS(status) == 0 ? Outcome::loaded : Outcome::refused, why};
    }
    return {Outcome::blocked, ""};
}

// Rights nobody has: what is ours (mode 0000) we then cannot open either.
bool becomeNobody()
{
    return setgroups(0, nullptr) == 0 && setgid(nobody) == 0 && setuid(nobody) == 0;
}

class OdlOpen : public ::testing::Test {
protected:
    TempDir dir;
};

// Files that are no files are refused on their descriptor, before a read
// and without waiting: a FIFO (another user's, or ours), a directory, a
// link in a directory others may write. A link elsewhere is followed.
TEST_F(OdlOpen, FilesThatAreNoFilesAreRefusedWithoutWaiting)
{
    const bool root = geteuid() == 0;
    TempDir shared;
    ASSERT_EQ(chmod(shared.path.c_str(), 01777), 0);
    std::string target = dir.write("target.odl", "object Target\nend\n");
    struct Case {
        const char* name;
        std::function<std::string()> setup; // the path to load
        std::string why;
    };
    const Case cases[] = {
        {"a FIFO of ours", [&] {
             std::string p = dir.path + "/fifo.odl";
             EXPECT_EQ(mkfifo(p.c_str(), 0600), 0);
             return p;
         },
         "fifo.odl: refusing a FIFO, not a regular file"},
        {"a FIFO of another user in a shared directory", [&] {
             std::string p = shared.path + "/planted.odl";
             EXPECT_EQ(mkfifo(p.c_str(), 0666), 0);
             if (root) {
                 EXPECT_EQ(chown(p.c_str(), nobody, nobody), 0);
             }
             return p;
         },
         "planted.odl: refusing a FIFO, not a regular file"},
        {"an include that is a FIFO", [&] {
             EXPECT_EQ(mkfifo((dir.path + "/inc.fifo").c_str(), 0600), 0);
             return dir.write("main.odl", "object A\nend\ninclude \"inc.fifo\"\n");
         },
         "main.odl:3:9: " + dir.path + "/inc.fifo: refusing a FIFO, not a regular file"},
        {"an include that is /dev/null", [&] { return dir.write("null.odl", "include \"/dev/null\"\n"); },
         "null.odl:1:9: /dev/null: refusing a character device, not a regular file"},
        {"a directory", [&] {
             std::string p = dir.path + "/sub.odl";
             EXPECT_EQ(mkdir(p.c_str(), 0700), 0);
             return p;
         },
         "sub.odl: refusing a directory, not a regular file"},
        {"a link in a directory others may write", [&] {
             std::string p = shared.path + "/link.odl";
             EXPECT_EQ(symlink(target.c_str(), p.c_str()), 0);
             return p;
         },
         "link.odl: refusing a symbolic link in a directory others may write"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = loadInChild(c.setup());
        EXPECT_EQ(o.status, Outcome::refused);
        EXPECT_NE(o.why.find(c.why), std::string::npos) << o.why;
    }
    // In a directory only we may write, a link is ours and is followed.
    std::string link = dir.path + "/ours.odl";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    Model m;
    EXPECT_TRUE(datamodel_loadDefinition(m.dm, link.c_str())) << datamodel_definitionError(m.dm);
    EXPECT_NE(m.get("Target"), nullptr);
}


// A load keeps the directory of its last file open for the next include:
// the link rule must still be that of each file's own directory, whichever
// came first.
TEST_F(OdlOpen, EveryIncludeTakesTheLinkRuleOfItsOwnDirectory)
{
    TempDir shared;
    ASSERT_EQ(chmod(shared.path.c_str(), 01777), 0);
    std::string target = dir.write("target.odl", "object Target\nend\n");
    ASSERT_EQ(symlink(target.c_str(), (dir.path + "/ours.odl").c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), (shared.path + "/link.odl").c_str()), 0);
    std::string plain = shared.write("plain.odl", "object Plain\nend\n");
    struct Case {
        const char* name;
        std::string includes;
        bool loads;
    };
    const Case cases[] = {
        {"our link, then a link in the shared directory",
         "include \"ours.odl\"\ninclude \"" + shared.path + "/link.odl\"\n", false},
        {"a file in the shared directory, then our link",
         "include \"" + plain + "\"\ninclude \"ours.odl\"\n", true},
        {"back and forth", "include \"" + plain + "\"\ninclude \"ours.odl\"\ninclude \"" + plain +
                               "\"\ninclude \"" + shared.path + "/link.odl\"\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model m;
        std::string file = dir.write("main.odl", c.includes);
        bool ok = datamodel_loadDefinition(m.dm, file.c_str());
        EXPECT_EQ(ok, c.loads) << (ok ? "" : datamodel_definitionError(m.dm));
        if (!ok) {
            EXPECT_NE(std::string(datamodel_definitionError(m.dm)).find(
                          "link.odl: refusing a symbolic link in a directory others may write"),
                      std::string::npos)
                << datamodel_definitionError(m.dm);
        } else {
            EXPECT_NE(m.get("Target"), nullptr);
            EXPECT_NE(m.get("Plain"), nullptr);
        }
    }
}

// What a path names is judged before anything opens it: a FIFO or a device
// node that the loading user may not open at all is refused for what it
// is, not for a failed open, so no open ran (nor a driver's), as the file
// itself and as an include.
TEST_F(OdlOpen, NodesAreJudgedBeforeAnythingOpensThem)
{
    const bool root = geteuid() == 0;
    TempDir shared; // where nobody reaches too
    ASSERT_EQ(chmod(shared.path.c_str(), 01777), 0);
    const std::string fifo = shared.path + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0), 0);
    // /dev/null's numbers, so that even an open would do no harm; without
    // the right to make a node, one of the machine's that we may not read.
    std::string device = shared.path + "/device";
    if (mknod(device.c_str(), S_IFCHR, makedev(1, 3)) != 0) {
        device.clear();
        for (const char* p : {"/dev/console", "/dev/loop-control", "/dev/fuse", "/dev/vga_arbiter"}) {
            struct stat st {};
            if (lstat(p, &st) == 0 && S_ISCHR(st.st_mode) && st.st_uid != geteuid() &&
                !(st.st_mode & (S_IRGRP | S_IROTH))) {
                device = p;
                break;
            }
        }
    }
    struct Case {
        const char* name;
        std::string node;
        std::string path; // the file loaded
        std::string why;
    };
    std::vector<Case> cases = {
        {"a FIFO", fifo, fifo, fifo + ": refusing a FIFO, not a regular file"},
        {"a FIFO as an include", fifo, shared.write("fifo.odl", "include \"fifo\"\n"),
         "fifo.odl:1:9: " + fifo + ": refusing a FIFO, not a regular file"},
    };
    if (!device.empty()) {
        cases.push_back({"a device", device, device, device + ": refusing a character device, not a regular file"});
        cases.push_back({"a device as an include", device,
                         shared.write("device.odl", "include \"" + device + "\"\n"),
                         "device.odl:1:9: " + device + ": refusing a character device, not a regular file"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // As a user whose open of the node fails: shown first.
        const Outcome o = loadInChild(c.path, [&] {
            if (root && !becomeNobody())
                return false;
            const int fd = open(c.node.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd >= 0)
                close(fd);
            return fd < 0 && errno == EACCES;
        });
        if (o.status == Outcome::skipped) {
            ADD_FAILURE() << "the node could be opened by the loading user, or its rights not dropped";
            continue;
        }
        EXPECT_EQ(o.status, Outcome::refused);
        EXPECT_NE(o.why.find(c.why), std::string::npos) << o.why;
    }
    if (device.empty())
        GTEST_SKIP() << "no device node to show it with";
}

// A link is followed only where it lies in a directory that nobody but
// root and we may write: anywhere in the path, and in whatever a followed
// link names in turn.
TEST_F(OdlOpen, ALinkAnywhereInThePathIsFollowedOnlyWhereNobodyElseMayWrite)
{
    TempDir shared;
    ASSERT_EQ(chmod(shared.path.c_str(), 01777), 0);
    const std::string& ours = dir.path;
    ASSERT_EQ(mkdir((ours + "/real").c_str(), 0700), 0);
    dir.write("real/x.odl", "object X\nend\n");
    shared.write("plain.odl", "object Plain\nend\n");
    const auto link = [](const std::string& target, const std::string& at) {
        EXPECT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
    };
    link(ours + "/real", shared.path + "/sub"); // one that others could have planted
    link(ours + "/real", ours + "/sub");        // the same, ours
    link(shared.path + "/sub/x.odl", ours + "/hop");
    link(shared.path + "/sub", ours + "/dhop");
    link(shared.path, ours + "/toShared");
    link("real/x.odl", ours + "/relative");
    link("loop2", ours + "/loop1");
    link("loop1", ours + "/loop2");
    // 40 links in a row are followed, one more is not.
    link("real/x.odl", ours + "/chain40");
    for (int i = 39; i >= 0; --i)
        link("chain" + std::to_string(i + 1), ours + "/chain" + std::to_string(i));
    const std::string theirs = ": refusing the symbolic link " + shared.path + "/sub in a directory others may write";
    struct Case {
        const char* name;
        std::string path;
        std::string why; // empty: it loads
    };
    std::vector<Case> cases = {
        {"a directory link in a shared directory", shared.path + "/sub/x.odl", shared.path + "/sub/x.odl" + theirs},
        {"the same link in our directory", ours + "/sub/x.odl", ""},
        {"an include through the shared directory's link",
         dir.write("inc.odl", "include \"" + shared.path + "/sub/x.odl\"\n"),
         "inc.odl:1:9: " + shared.path + "/sub/x.odl" + theirs},
        {"our link to a path through theirs", ours + "/hop", ours + "/hop" + theirs},
        {"our directory link to theirs", ours + "/dhop/x.odl", ours + "/dhop/x.odl" + theirs},
        {"a plain file of the shared directory through our link", ours + "/toShared/plain.odl", ""},
        {"a relative link of ours", ours + "/relative", ""},
        {"back out of a followed link", ours + "/sub/../real/x.odl", ""},
        {"links in a loop", ours + "/loop1", ours + "/loop1: cannot open: Too many levels of symbolic links"},
        {"40 links in a row", ours + "/chain1", ""},
        {"41 links in a row", ours + "/chain0", ours + "/chain0: cannot open: Too many levels of symbolic links"},
    };
    if (geteuid() == 0) {
        // A directory of another user's is as good as shared.
        ASSERT_EQ(mkdir((ours + "/nobody").c_str(), 0755), 0);
        link(ours + "/real", ours + "/nobody/in");
        ASSERT_EQ(lchown((ours + "/nobody").c_str(), nobody, nobody), 0);
        cases.push_back({"a directory link in another user's directory", ours + "/nobody/in/x.odl",
                         ours + "/nobody/in/x.odl: refusing the symbolic link " + ours +
                             "/nobody/in in a directory others may write"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model m;
        const bool ok = datamodel_loadDefinition(m.dm, c.path.c_str());
        if (c.why.empty()) {
            EXPECT_TRUE(ok) << datamodel_definitionError(m.dm);
            EXPECT_TRUE(m.get("X") || m.get("Plain"));
            continue;
        }
        EXPECT_FALSE(ok);
        if (ok)
            continue;
        EXPECT_EQ(dmbus_error, dmbus_error_definition);
        const std::string why = datamodel_definitionError(m.dm);
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        EXPECT_EQ(object_firstChild(datamodel_root(m.dm)), nullptr);
    }
}

// An include is followed through a link only where the link lies in a
// directory that nobody but root and the loading user may write: one its
// group may write, one all may write (sticky or not) and another user's are
// as good as shared. A file of the loader's own is read wherever it lies; one
// of another user's nowhere.
TEST_F(OdlOpen, AnIncludeTakesNoLinkFromADirectoryOthersMayWrite)
{
    const bool root = geteuid() == 0;
    const std::string& ours = dir.path;
    // Others must reach the directories below to load as themselves.
    ASSERT_EQ(chmod(ours.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((ours + "/real").c_str(), 0755), 0);
    dir.write("real/x.odl", "object X\nend\n");
    constexpr uid_t stranger = 1; // another user than nobody, whose own directory it is not
    struct Where {
        const char* name;
        mode_t mode;
        uid_t owner; // -1: the directory stays ours
        bool shared; // a link there is refused (loading as root or as us)
        bool sharedForNobody;
    };
    std::vector<Where> places = {
        {"ours, 0700", 0700, uid_t(-1), false, true},
        {"ours, 0755", 0755, uid_t(-1), false, !root},
        {"group-writable, 0770", 0770, uid_t(-1), true, true},
        {"group-writable, 0775", 0775, uid_t(-1), true, true},
        {"group-writable and sticky, 01775", 01775, uid_t(-1), true, true},
        {"writable by all, 0777", 0777, uid_t(-1), true, true},
        {"writable by all and sticky, 01777", 01777, uid_t(-1), true, true},
    };
    if (root) {
        places.push_back({"nobody's, 0755", 0755, nobody, true, false});
        places.push_back({"another user's, 0755", 0755, stranger, true, true});
        places.push_back({"another user's, 0700", 0700, stranger, true, true});
    }
    struct Case {
        std::string name;
        std::string include;
        std::string why; // empty: it loads
        bool asNobody;
    };
    std::vector<Case> cases;
    for (size_t i = 0; i < places.size(); ++i) {
        const Where& w = places[i];
        const std::string d = ours + "/d" + std::to_string(i);
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
        ASSERT_EQ(symlink((ours + "/real/x.odl").c_str(), (d + "/link.odl").c_str()), 0);
        ASSERT_EQ(symlink((ours + "/real").c_str(), (d + "/sub").c_str()), 0);
        dir.write("d" + std::to_string(i) + "/file.odl", "object X\nend\n");
        if (root) {
            const std::string theirs = dir.write("d" + std::to_string(i) + "/theirs.odl", "object X\nend\n");
            ASSERT_EQ(chown(theirs.c_str(), stranger, stranger), 0);
        }
        if (w.owner != uid_t(-1)) {
            ASSERT_EQ(lchown(d.c_str(), w.owner, w.owner), 0);
        }
        ASSERT_EQ(chmod(d.c_str(), w.mode), 0);
        const std::string fileLink = ": refusing a symbolic link in a directory others may write";
        const std::string dirLink = ": refusing the symbolic link " + d + "/sub in a directory others may write";
        for (bool asNobody : {false, true}) {
            if (asNobody && !root)
                continue;
            const bool shared = asNobody ? w.sharedForNobody : w.shared;
            // Nobody cannot even look into a directory that is not its own
            // and others may not search.
            if (asNobody && !(w.mode & S_IXOTH) && w.owner != nobody)
                continue;
            const std::string who = std::string(w.name) + (asNobody ? ", loaded by nobody" : "");
            cases.push_back({"a link to a file, " + who, d + "/link.odl", shared ? d + "/link.odl" + fileLink : "",
                             asNobody});
            cases.push_back({"a directory link on the way, " + who, d + "/sub/x.odl",
                             shared ? d + "/sub/x.odl" + dirLink : "", asNobody});
            if (!asNobody)
                cases.push_back({"a file of ours, " + who, d + "/file.odl", "", false});
            if (root)
                cases.push_back({"a file of another user's, " + who, d + "/theirs.odl",
                                 d + "/theirs.odl: refusing a file owned by uid 1", asNobody});
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string main = dir.write("main.odl", "include \"" + c.include + "\"\n");
        const Outcome o = loadInChild(main, c.asNobody ? std::function<bool()>(becomeNobody) : nullptr);
        ASSERT_NE(o.status, Outcome::skipped) << "rights not dropped";
        if (c.why.empty()) {
            EXPECT_EQ(o.status, Outcome::loaded) << o.why;
            continue;
        }
        EXPECT_EQ(o.status, Outcome::refused);
        EXPECT_NE(o.why.find("main.odl:1:9: " + c.why), std::string::npos) << o.why;
    }
}

// Where /proc is missing, the judged file is opened again by its name,
// which must still name it; what is no regular file is refused as before.
TEST_F(OdlOpen, WithoutProcTheJudgedFileIsOpenedAgainByItsName)
{
    const std::string plain = dir.write("plain.odl", "object Plain\nend\n");
    const std::string fifo = dir.path + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto noProc = [] {
        return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount("none", "/proc", "tmpfs", 0, nullptr) == 0 && access("/proc/self", F_OK) != 0;
    };
    const Outcome loaded = loadInChild(plain, noProc);
    if (loaded.status == Outcome::skipped)
        GTEST_SKIP() << "no private mount namespace to hide /proc in";
    EXPECT_EQ(loaded.status, Outcome::loaded) << loaded.why;
    const Outcome refused = loadInChild(fifo, noProc);
    EXPECT_EQ(refused.status, Outcome::refused);
    EXPECT_NE(refused.why.find(fifo + ": refusing a FIFO, not a regular file"), std::string::npos) << refused.why;
}

} // namespace
