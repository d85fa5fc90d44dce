// POST /upload: each file part of a multipart body is stored under the
// upload directory as it arrives, and its MD5 is computed on the way. The
// files keep temporary names until the whole body has been read: a body
// refused or cut on the way leaves nothing behind, and replaces nothing.
#include "app.h"
#include "exchange.h"

#include <gw_md5.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

// A file part read whole, still under its temporary name.
struct StoredPart {
    std::string tmpPath;
    std::string name;
};

struct Upload {
    http_msgMultipart_t mp{};
    http_reply_t* rp = nullptr;
    int fd = -1;             // the part being stored, under a temporary name
    std::string tmpPath;
    std::string name;
    MD5_CTX md5{};
    std::vector<StoredPart> stored;
    std::string answer;      // "<md5>  <name>" per stored file
    bool failed = false;
};

namespace {

Upload* uploadOf(http_message_t* part)
{
    // A part's owner is its reader, the first member of the upload.
    return reinterpret_cast<Upload*>(static_cast<char*>(part->owner) - offsetof(Upload, mp));
}

// The last path element of the client's name, if it is a plain one: the
// client chooses no directory and no hidden or odd name.
bool safeName(const char* given, std::string& name)
{
    const char* base = given;
    for (const char* p = given; *p; ++p)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    name = base;
    if (name.empty() || name.size() > 200 || name[0] == '.')
        return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

// Removes every file of the request that has not taken its name yet.
void dropFiles(Upload* u)
{
    if (u->fd >= 0) {
        close(u->fd);
        u->fd = -1;
        unlink(u->tmpPath.c_str());
    }
    for (const StoredPart& p : u->stored)
        unlink(p.tmpPath.c_str());
    u->stored.clear();
}

// The body was read whole: the files take their names, in the order of
// the parts (a later part of the same name wins). false when one cannot.
bool nameFiles(Upload* u)
{
    for (size_t i = 0; i < u->stored.size(); ++i) {
        const StoredPart& p = u->stored[i];
        std::string path = app.options.uploadDir + "/" + p.name;
        if (rename(p.tmpPath.c_str(), path.c_str()) != 0) {
            u->stored.erase(u->stored.begin(), u->stored.begin() + static_cast<std::ptrdiff_t>(i));
            return false;
        }
    }
    u->stored.clear();
    return true;
}

int onPart(http_message_t* part)
{
    Upload* u = uploadOf(part);
    http_hdrContentDisposition_t cd{};
    cd.header.code = HTTP_HDR_CONTENT_DISPOSITION;
    const char* filename = nullptr;
    if (http_msgHeader(part, &cd.header) == 0)
        filename = http_hdrGetParameter(cd.parameters, "filename");
    int rc = 0;
    if (filename) {
        if (!safeName(filename, u->name)) {
            rc = -1;
        } else {
            u->tmpPath = app.options.uploadDir + "/.upload-XXXXXX";
            u->fd = mkostemp(u->tmpPath.data(), O_CLOEXEC);
            if (u->fd < 0)
                rc = -1;
            MD5Init(&u->md5);
        }
    }
    http_hdrCleanup(&cd.header);
    return rc;
}

// Stores what has arrived of the part; at its end the file is kept for
// naming once the whole body is in.
int onPartBody(http_message_t* part, FILE* body)
{
    Upload* u = uploadOf(part);
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, body)) > 0) {
        if (u->fd < 0)
            continue;  // a form field: not stored
        MD5Update(&u->md5, reinterpret_cast<unsigned char*>(buf), static_cast<unsigned>(n));
        for (size_t off = 0; off < n;) {
            ssize_t w = write(u->fd, buf + off, n - off);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return -1;
            off += static_cast<size_t>(w);
        }
    }
    if (ferror(body))
        return errno == EAGAIN ? 0 : -1;
    if (u->fd < 0)
        return 0;
    MD5Final(&u->md5);
    close(u->fd);
    u->fd = -1;
    u->stored.push_back({u->tmpPath, u->name});
    char hex[33];
    for (int i = 0; i < 16; ++i)
        snprintf(hex + 2 * i, 3, "%02x", u->md5.digest[i]);
    u->answer += std::string(hex) + "  " + u->name + "\n";
    return 0;
}

void refuse(Upload* u, http_request_t* rq, http_reply_t* rp, const char* why)
{
    u->failed = true;
    dropFiles(u);
    // A body the server refused on the way (413) is answered by the server.
    if (http_replyState(rp) == HTTP_MSG_INIT && !http_msgErrorStatus(&rq->msg))
        replyText(rp, HTTP_SC_BAD_REQUEST, why);
}

}  // namespace

int uploadStart(Exchange* ex, http_request_t* rq, http_reply_t* rp)
{
    auto* u = new (std::nothrow) Upload;
    if (!u)
        return -1;
    ex->upload = u;
    u->rp = rp;
    if (http_msgMultipartInitialize(&u->mp, &rq->msg) != 0) {
        refuse(u, rq, rp, "a multipart body is expected\n");
        return 0;
    }
    u->mp.partHandler = onPart;
    u->mp.partBodyHandler = onPartBody;
    return 0;
}

int uploadBody(Exchange* ex, http_request_t* rq, http_reply_t* rp)
{
    Upload* u = ex->upload;
    if (u->failed)
        return http_requestBodyDiscard(rq) < 0 && http_requestState(rq) == HTTP_MSG_ERROR ? -1 : 0;
    if (http_msgMultipartHandleRead(&u->mp) < 0) {
        refuse(u, rq, rp, "bad multipart body or file name\n");
        return 0;
    }
    if (u->mp.state == HTTP_MULTIPART_FINI && http_requestState(rq) == HTTP_MSG_DONE) {
        if (!nameFiles(u)) {
            dropFiles(u);
            u->failed = true;
            replyText(rp, HTTP_SC_SERVER_ERROR, "cannot store the files\n");
            return 0;
        }
        replyText(rp, HTTP_SC_OK, u->answer.empty() ? "no file\n" : u->answer);
    }
    return 0;
}

void uploadEnd(Exchange* ex)
{
    if (!ex->upload)
        return;
    dropFiles(ex->upload);
    http_msgMultipartCleanup(&ex->upload->mp);
    delete ex->upload;
    ex->upload = nullptr;
}
