// A FIFO of fixed depth held in place, so a model's state stays a plain value. Unused
// slots are kept at zero: two FIFOs holding the same entries compare equal.
#pragma once

#include <array>
#include <cstddef>

namespace sim {

template <class T, std::size_t N>
class Fifo {
public:
    bool empty() const { return size_ == 0; }
    bool full() const { return size_ == N; }
    std::size_t size() const { return size_; }
    const T& front() const { return slots_[0]; }

    // The caller checks full() first, as the hardware's overrun rule needs to.
    void push_back(const T& v) { slots_[size_++] = v; }
    // A hardware FIFO is a few entries deep: moving them up costs less than a ring.
    void pop_front() {
        for (std::size_t i = 1; i < size_; ++i) slots_[i - 1] = slots_[i];
        slots_[--size_] = T{};
    }
    void clear() { *this = Fifo{}; }

    bool operator==(const Fifo&) const = default;

private:
    std::array<T, N> slots_{};
    std::size_t size_ = 0;
};

}  // namespace sim
