// Answers kept by object address, in one open-addressed array.
//
// The Gurobi generator keeps an answer for every node of a model while it
// writes the program: millions on a long model. A node-based map grows by
// relinking each entry and ends by freeing each one, a second at once where
// no deadline or Ctrl-C is looked at; this one grows by one pass over a flat
// array and ends with one free.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

namespace vantel {

template <class V>
class AddressMap {
public:
    // The value kept for key, if any.
    std::optional<V> find(uintptr_t key) const {
        if (size_ == 0) return std::nullopt;
        for (size_t i = slot(key);; i = (i + 1) & mask()) {
            if (keys_[i] == key) return static_cast<V>(values_[i]);
            if (keys_[i] == kEmpty) return std::nullopt;
        }
    }
    std::optional<V> find(const void* key) const { return find(reinterpret_cast<uintptr_t>(key)); }

    // Keeps value for key unless key has one; whether it was kept. Key 0 is never one.
    bool emplace(uintptr_t key, V value) {
        if ((size_ + 1) * 2 > keys_.size()) grow();
        for (size_t i = slot(key);; i = (i + 1) & mask()) {
            if (keys_[i] == key) return false;
            if (keys_[i] == kEmpty) {
                keys_[i] = key;
                values_[i] = static_cast<Stored>(value);
                ++size_;
                return true;
            }
        }
    }
    bool emplace(const void* key, V value) { return emplace(reinterpret_cast<uintptr_t>(key), value); }

    size_t size() const { return size_; }

    void clear() {
        keys_ = {};
        values_ = {};
        size_ = 0;
    }

private:
    static constexpr uintptr_t kEmpty = 0;
    std::vector<uintptr_t> keys_;  // a power of two long, at most half full
    // (bytes for truths: std::vector<bool> packs them into bits)
    using Stored = std::conditional_t<std::is_same_v<V, bool>, unsigned char, V>;
    std::vector<Stored> values_;
    size_t size_ = 0;
    int shift_ = 64;

    size_t mask() const { return keys_.size() - 1; }
    // Fibonacci hashing: addresses differ in their middle bits, which the product carries to the top.
    size_t slot(uintptr_t key) const {
        return static_cast<size_t>((static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> shift_);
    }

    void grow() {
        std::vector<uintptr_t> keys = std::move(keys_);
        std::vector<Stored> values = std::move(values_);
        const size_t n = keys.empty() ? 64 : keys.size() * 2;
        keys_.assign(n, kEmpty);
        values_.assign(n, Stored{});
        shift_ = 64;
        for (size_t m = n; m > 1; m >>= 1) --shift_;
        size_ = 0;
        for (size_t i = 0; i < keys.size(); ++i)
            if (keys[i] != kEmpty) emplace(keys[i], static_cast<V>(values[i]));
    }
};

}  // namespace vantel
