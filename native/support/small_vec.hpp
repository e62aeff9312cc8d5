// A vector of plain values that keeps its first N in place.
//
// The logical lowering makes a few short linear forms and condition lists
// per constraint instance (a term or two each): held inline they cost no
// allocation, and copying one is a copy of bytes. A longer one moves to the
// heap like std::vector (growth checked: a failed allocation is
// std::bad_alloc, which nanobind reports as MemoryError).
#pragma once
#include <cstddef>
#include <cstdlib>
#include <algorithm>
#include <initializer_list>
#include <new>
#include <type_traits>
#include <utility>

namespace vantel {

template <class T, size_t N>
class SmallVec {
    // Values are copied by construction and never destroyed (pairs of numbers, truths).
    static_assert(std::is_trivially_destructible_v<T> && std::is_trivially_copy_constructible_v<T>,
                  "SmallVec holds plain values");
    static_assert(N > 0, "SmallVec needs room in place");

public:
    using value_type = T;
    using iterator = T*;
    using const_iterator = const T*;

    SmallVec() = default;
    SmallVec(std::initializer_list<T> init) { assign(init.begin(), init.end()); }
    SmallVec(const SmallVec& o) { *this = o; }
    SmallVec(SmallVec&& o) noexcept { take(o); }
    SmallVec& operator=(const SmallVec& o) {
        if (this == &o) return *this;
        if (o.size_ > cap_) grow(o.size_);
        for (size_t i = 0; i < o.size_; ++i) new (data_ + i) T(o.data_[i]);
        size_ = o.size_;
        return *this;
    }
    SmallVec& operator=(SmallVec&& o) noexcept {
        if (this != &o) {
            release();
            take(o);
        }
        return *this;
    }
    ~SmallVec() { release(); }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    size_t capacity() const { return cap_; }
    T* data() { return data_; }
    const T* data() const { return data_; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }
    T& back() { return data_[size_ - 1]; }
    const T& back() const { return data_[size_ - 1]; }

    void clear() { size_ = 0; }
    void reserve(size_t n) {
        if (n > cap_) grow(n);
    }
    void resize(size_t n) {
        reserve(n);
        for (size_t i = size_; i < n; ++i) new (data_ + i) T();
        size_ = n;
    }
    void push_back(const T& v) {
        if (size_ == cap_) {
            T copy = v;  // v may live in this vector
            grow(cap_ * 2);
            new (data_ + size_++) T(copy);
            return;
        }
        new (data_ + size_++) T(v);
    }
    template <class... A>
    T& emplace_back(A&&... a) {
        push_back(T{std::forward<A>(a)...});
        return back();
    }
    template <class It>
    void assign(It first, It last) {
        size_ = 0;
        insert(end(), first, last);
    }
    // Appends [first, last) (only at the end: the lowering never inserts elsewhere).
    template <class It>
    T* insert(T* at, It first, It last) {
        size_t n = static_cast<size_t>(last - first);
        size_t off = static_cast<size_t>(at - data_);
        if (off != size_) std::abort();
        if (size_ + n <= cap_) {
            T* out = data_ + size_;
            for (It p = first; p != last; ++p) new (out++) T(*p);
            size_ += n;
            return data_ + off;
        }
        if (size_ + n > cap_) {
            if constexpr (std::is_pointer_v<It>) {
                if (first >= begin() && first < end()) {  // [first, last) lies in this vector
                    SmallVec copy;
                    copy.copy_from(first, n);
                    return insert(end(), copy.begin(), copy.end());
                }
            }
            grow(std::max(cap_ * 2, size_ + n));
        }
        for (size_t i = 0; i < n; ++i) new (data_ + size_ + i) T(*(first + static_cast<std::ptrdiff_t>(i)));
        size_ += n;
        return data_ + off;
    }

    // Removes [first, last), keeping the order of the rest.
    T* erase(T* first, T* last) {
        T* out = first;
        for (T* p = last; p != end(); ++p) *out++ = *p;
        size_ -= static_cast<size_t>(last - first);
        return first;
    }

private:
    void copy_from(const T* p, size_t n) {
        reserve(n);
        for (size_t i = 0; i < n; ++i) new (data_ + i) T(p[i]);
        size_ = n;
    }
    void grow(size_t want) {
        size_t cap = want < 2 * N ? 2 * N : want;
        T* p = static_cast<T*>(std::malloc(cap * sizeof(T)));
        if (!p) throw std::bad_alloc();
        for (size_t i = 0; i < size_; ++i) new (p + i) T(data_[i]);
        if (data_ != inline_data()) std::free(data_);
        data_ = p;
        cap_ = cap;
    }
    void release() {
        if (data_ != inline_data()) std::free(data_);
        data_ = inline_data();
        cap_ = N;
        size_ = 0;
    }
    void take(SmallVec& o) {
        if (o.data_ == o.inline_data()) {
            data_ = inline_data();
            cap_ = N;
            size_ = o.size_;
            for (size_t i = 0; i < size_; ++i) new (data_ + i) T(o.data_[i]);
        } else {
            data_ = o.data_;
            cap_ = o.cap_;
            size_ = o.size_;
            o.data_ = o.inline_data();
            o.cap_ = N;
        }
        o.size_ = 0;
    }
    T* inline_data() { return reinterpret_cast<T*>(buf_); }

    T* data_ = inline_data();
    size_t size_ = 0;
    size_t cap_ = N;
    alignas(T) unsigned char buf_[N * sizeof(T)];
};

}  // namespace vantel
