// Server lists seen from C++: the elements of a pointer or integer list for
// a range-for, and appending. Reading is not guarded: list_nth and
// list_length are inline and only assert, and only for an index outside the
// list, which the iteration never forms. Appending allocates, so it is.
#pragma once

#include "fdw_adapter/guard.hpp"

extern "C" {
#include "nodes/pg_list.h"
}

namespace ostrel::pg {

// The elements of a server list, in order, as `Read` returns them: the
// pointer or integer at an index. A view: the list must not change while it
// is read.
template <typename Read>
class ListView {
public:
    explicit ListView(const List* list) : list_(list) {}

    class iterator {
    public:
        iterator(const List* list, int index) : list_(list), index_(index) {}
        auto operator*() const { return Read{}(list_, index_); }
        iterator& operator++() {
            ++index_;
            return *this;
        }
        bool operator!=(const iterator& other) const { return index_ != other.index_; }

    private:
        const List* list_;
        int index_;
    };

    iterator begin() const { return iterator(list_, 0); }
    iterator end() const { return iterator(list_, size()); }
    int size() const { return list_length(list_); }
    // The element at `index`, which must be below size().
    auto operator[](int index) const { return Read{}(list_, index); }

private:
    const List* list_;
};

template <typename T>
struct PointerAt {
    T* operator()(const List* list, int index) const { return static_cast<T*>(list_nth(list, index)); }
};

struct IntAt {
    int operator()(const List* list, int index) const { return list_nth_int(list, index); }
};

// The elements of a pointer list as T*.
template <typename T>
using ListOf = ListView<PointerAt<T>>;

template <typename T>
ListOf<T> list_of(const List* list) {
    return ListOf<T>(list);
}

// The elements of an integer list.
using IntListOf = ListView<IntAt>;

inline IntListOf int_list_of(const List* list) { return IntListOf(list); }

// `list` with `element` appended (a new list for NIL), in the current memory
// context. Guarded: enlarging the list can run out of memory.
inline List* append(List* list, void* element) { return guarded(lappend, list, element); }

}  // namespace ostrel::pg
