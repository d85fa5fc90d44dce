// Entries of one list by name, beside the list: the list keeps the order
// for walks, the index answers look-ups in constant time.
#ifndef DMBUS_DM_NAME_INDEX_H
#define DMBUS_DM_NAME_INDEX_H

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

namespace dm {

// T has a std::string `name` that stays as it is while T is indexed.
// Open addressing with linear probing: one pointer per slot, at most half
// the slots used, so a model of many small objects pays little for it.
template <typename T> class NameIndex {
public:
    T* find(std::string_view name) const
    {
        if (count_ == 0)
            return nullptr;
        const size_t mask = slots_.size() - 1;
        for (size_t i = home(name, mask);; i = (i + 1) & mask) {
            T* item = slots_[i];
            if (!item || item->name == name)
                return item;
        }
    }

    // False, and nothing indexed, when another entry holds the name. May
    // throw std::bad_alloc (nothing indexed then either).
    bool insert(T* item)
    {
        if (find(item->name))
            return false;
        if ((count_ + 1) * 2 > slots_.size())
            rehash(slots_.empty() ? 4 : slots_.size() * 2);
        place(item);
        ++count_;
        return true;
    }

    // Removes the entry when the index holds this one under its name.
    void erase(const T* item)
    {
        if (count_ == 0)
            return;
        const size_t mask = slots_.size() - 1;
        size_t i = home(item->name, mask);
        while (slots_[i] && slots_[i] != item)
            i = (i + 1) & mask;
        if (!slots_[i])
            return;
        // Moves later entries of the run back, so that no probe stops early.
        for (size_t j = (i + 1) & mask; slots_[j]; j = (j + 1) & mask) {
            size_t k = home(slots_[j]->name, mask);
            bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
            if (!stays) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i] = nullptr;
        --count_;
    }

    size_t size() const { return count_; }

private:
    static size_t home(std::string_view name, size_t mask) { return std::hash<std::string_view>{}(name) & mask; }

    void place(T* item)
    {
        const size_t mask = slots_.size() - 1;
        size_t i = home(item->name, mask);
        while (slots_[i])
            i = (i + 1) & mask;
        slots_[i] = item;
    }

    void rehash(size_t capacity)
    {
        std::vector<T*> old(capacity, nullptr);
        old.swap(slots_);
        for (T* item : old) {
            if (item)
                place(item);
        }
    }

    std::vector<T*> slots_;
    size_t count_ = 0;
};

} // namespace dm

#endif
