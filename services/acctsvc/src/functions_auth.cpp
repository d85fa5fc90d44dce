// authenticate: a user name (or instance index) and a plain password checked
// against the stored hash. The caller's read rights play no part in finding
// the user, and nothing in the answer or its timing tells a missing or
// disabled user from a wrong password.
#include "functions.h"

#include <acctsvc/acctsvc.h>

#include <openssl/crypto.h>

#include <cstring>
#include <string>

using namespace account;

namespace {

// What one check reads of a user.
struct Record {
    std::string name;
    bool enabled = false;
    std::string type, salt, stored;
};

// A missing user is checked against this record, read from the User
// template through the same look-ups a user's own values take, so that the
// check costs the same work whether the name exists or not.
constexpr char kDummySalt[] = "5f2b9c0d1e8a7364b5c2d9e0f1a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0";
constexpr char kDummyHash[] = "0000000000000000000000000000000000000000000000000000000000000000";

Record recordOf(object_t* obj)
{
    Record r;
    r.name = paramText(obj, "UserName");
    r.enabled = paramBool(obj, "Enable");
    r.type = paramText(obj, "PasswordType");
    r.salt = paramText(obj, "Salt");
    r.stored = paramText(obj, "Password");
    return r;
}

bool sameHash(const char* computed, const std::string& stored)
{
    size_t length = std::strlen(computed);
    return length == stored.size() && CRYPTO_memcmp(computed, stored.data(), length) == 0;
}

// The name as the caller gave it, for the trace.
std::string givenName(const variant_t* name)
{
    char* raw = nullptr;
    variant_toChar(&raw, name);
    Text text(raw);
    return text ? text.get() : "(unknown)";
}

} // namespace

extern "C" function_exec_state_t UserManagement_authenticate(function_call_t* fcall, argument_value_list_t* args,
                                                             variant_t* retval)
try {
    variant_setBool(retval, false);
    HeapVariant nameArg;
    if (!fetchObjectByVariantParameter("name", fcall, args, nameArg, true)) {
        TRACE_ERROR("unable to fetch name parameter");
        return function_exec_error;
    }
    Text password;
    if (!fetchPasswordParameter(fcall, args, password))
        return function_exec_error;
    object_t* users = childTemplate(fcall, "User");
    if (!users) {
        TRACE_ERROR("cannot find UserManagement.User object");
        return function_exec_error;
    }
    object_t* user = findUser(users, nameArg.get());
    // The dummy is made for every call, so that only which record is used
    // differs between a name that exists and one that does not.
    Record dummy = recordOf(users);
    dummy.name = givenName(nameArg.get());
    dummy.type = "SSHA256";
    dummy.salt = kDummySalt;
    dummy.stored = kDummyHash;
    Record found = recordOf(user ? user : users);
    const Record& record = user ? found : dummy;
    const std::string& userName = record.name;
    // Disabled and missing users are hashed too: the answer's time tells
    // nothing of the name.
    bool real = user && record.enabled;
    if (user && !record.enabled)
        TRACE_INFO("user %s is disabled", userName.c_str());
    char hash[ACCTSVC_TEXT_SIZE] = "";
    if (!acctsvc_hashPassword(record.type.c_str(), password.get(), record.salt.c_str(), hash) && real) {
        TRACE_ERROR("unable to authenticate user: %s", userName.c_str());
        fcall_addError(fcall, dmbus_error, nullptr, userName.c_str());
        return function_exec_error;
    }
    bool ok = sameHash(hash, record.stored) && real;
    TRACE_INFO("%s authentication %s", userName.c_str(), ok ? "succeeded" : "failed");
    variant_setBool(retval, ok);
    return function_exec_done;
} catch (...) {
    variant_setBool(retval, false);
    return function_exec_error;
}
