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

// The work a real user's check costs, for users that get no real check.
void hashAnyway(const char* password)
{
    static const char salt[] = "0000000000000000000000000000000000000000000000000000000000000000";
    char hash[ACCTSVC_TEXT_SIZE];
    acctsvc_hashPassword("SSHA256", password, salt, hash);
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
    object_t* user = common_fetchObjectByVariant(0, users, nameArg.get());
    bool ok = false;
    std::string userName = user ? paramText(user, "UserName") : givenName(nameArg.get());
    if (!user) {
        hashAnyway(password.get());
    } else if (!paramBool(user, "Enable")) {
        TRACE_INFO("user %s is disabled", userName.c_str());
        hashAnyway(password.get());
    } else {
        char hash[ACCTSVC_TEXT_SIZE];
        std::string type = paramText(user, "PasswordType");
        std::string salt = paramText(user, "Salt");
        if (!acctsvc_hashPassword(type.c_str(), password.get(), salt.c_str(), hash)) {
            TRACE_ERROR("unable to authenticate user: %s", userName.c_str());
            fcall_addError(fcall, dmbus_error, nullptr, userName.c_str());
            return function_exec_error;
        }
        ok = sameHash(hash, paramText(user, "Password"));
    }
    TRACE_INFO("%s authentication %s", userName.c_str(), ok ? "succeeded" : "failed");
    variant_setBool(retval, ok);
    return function_exec_done;
} catch (...) {
    variant_setBool(retval, false);
    return function_exec_error;
}
