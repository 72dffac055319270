// A list of models, each keeping what a snapshot holds in one value (its State, read by
// state() and given back by restore()). The snapshot of the list is the tuple of those
// States, filled and given back in the list's order: a field added to a model's State is
// carried with no further line, and a model added to the list is carried whole.
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>

namespace sim {

template <class Owner, auto... Members>
struct ModelList {
    template <class M>
    struct StateOf;
    template <class M>
    struct StateOf<M Owner::*> {
        using type = typename M::State;
    };

    using Snapshot = std::tuple<typename StateOf<decltype(Members)>::type...>;

    static Snapshot save(const Owner& o) { return Snapshot{(o.*Members).state()...}; }
    // In the list's order: a model whose restore needs another one restored lists after it.
    static void restore(Owner& o, const Snapshot& s) { restore(o, s, Indices{}); }

    // Heap memory the snapshot holds beyond its own size, for the States that have any.
    static std::size_t heap_bytes(const Snapshot& s) {
        return std::apply([](const auto&... st) { return (std::size_t{0} + ... + heap_of(st)); },
                          s);
    }

private:
    using Indices = std::index_sequence_for<decltype(Members)...>;

    template <std::size_t... I>
    static void restore(Owner& o, const Snapshot& s, std::index_sequence<I...>) {
        ((o.*Members).restore(std::get<I>(s)), ...);
    }
    template <class S>
    static std::size_t heap_of(const S& s) {
        if constexpr (requires { s.heap_bytes(); }) {
            return s.heap_bytes();
        } else {
            return 0;
        }
    }
};

}  // namespace sim
