// What a subscriber that mirrors the tree checks of the notifications it
// hears: the data-model and bus tests of their order share it.
#ifndef DM_TESTS_ORDER_MIRROR_H
#define DM_TESTS_ORDER_MIRROR_H

#include <dmbus/dm/notification.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace ordertest {

// What a subscriber that mirrors the tree checks: every notification names
// only instances it was told of, and an added names one it does not have.
struct Mirror {
    std::set<std::string> alive;
    std::vector<std::string> faults;
    std::vector<std::string> heard; // "added P", "changed P.Name", "deleted P"
    size_t added = 0, changed = 0, deleted = 0;

    // The instances a path lies in (index notation: an instance's name is
    // its number), innermost last.
    static std::vector<std::string> instancesOf(const std::string& path)
    {
        std::vector<std::string> out;
        size_t from = 0;
        while (from <= path.size()) {
            size_t dot = path.find('.', from);
            size_t end = dot == std::string::npos ? path.size() : dot;
            std::string part = path.substr(from, end - from);
            if (!part.empty() && part.find_first_not_of("0123456789") == std::string::npos)
                out.push_back(path.substr(0, end));
            if (dot == std::string::npos)
                break;
            from = dot + 1;
        }
        return out;
    }

    void known(const std::string& path, const std::string& what)
    {
        for (const std::string& inst : instancesOf(path)) {
            if (!alive.count(inst))
                faults.push_back(what + " before added " + inst);
        }
    }

    void take(uint32_t type, const std::string& path, const std::string& name)
    {
        switch (type) {
        case notify_object_added: {
            added++;
            heard.push_back("added " + path);
            std::vector<std::string> chain = instancesOf(path);
            if (chain.empty() || chain.back() != path)
                faults.push_back("added of a non-instance " + path);
            chain.pop_back();
            for (const std::string& inst : chain) {
                if (!alive.count(inst))
                    faults.push_back("added " + path + " before added " + inst);
            }
            if (!alive.insert(path).second)
                faults.push_back("added twice " + path);
            break;
        }
        case notify_value_changed:
            changed++;
            heard.push_back("changed " + path + "." + name);
            known(path, "changed " + path + "." + name);
            break;
        case notify_object_deleted:
            deleted++;
            heard.push_back("deleted " + path);
            known(path, "deleted " + path);
            for (auto it = alive.begin(); it != alive.end();) {
                if (*it == path || it->rfind(path + ".", 0) == 0)
                    it = alive.erase(it);
                else
                    ++it;
            }
            break;
        default:
            break;
        }
    }
};

inline std::string joined(const std::vector<std::string>& v)
{
    std::string out;
    for (const std::string& s : v)
        out += s + "\n";
    return out;
}

} // namespace ordertest

#endif
