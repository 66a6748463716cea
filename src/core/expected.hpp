#pragma once
// A value or the code of why there is none. The runtime library returns its
// expected failures this way instead of throwing.

#include <new>
#include <type_traits>
#include <utility>

#include "core/errc.hpp"

namespace vek {

template <class T>
class [[nodiscard]] Expected {
public:
    Expected(T value) : has_value_(true) { new (&value_) T(std::move(value)); }
    Expected(errc code) : has_value_(false) { code_ = code; }

    Expected(Expected&& other) noexcept(std::is_nothrow_move_constructible_v<T>)
        : has_value_(other.has_value_) {
        if (has_value_) new (&value_) T(std::move(other.value_));
        else code_ = other.code_;
    }
    Expected(Expected const& other) : has_value_(other.has_value_) {
        if (has_value_) new (&value_) T(other.value_);
        else code_ = other.code_;
    }
    Expected& operator=(Expected other) noexcept(std::is_nothrow_move_constructible_v<T>) {
        this->~Expected();
        new (this) Expected(std::move(other));
        return *this;
    }
    ~Expected() {
        if (has_value_) value_.~T();
    }

    bool has_value() const noexcept { return has_value_; }
    explicit operator bool() const noexcept { return has_value_; }
    errc code() const noexcept { return code_; }

    T& value() & { return value_; }
    T const& value() const& { return value_; }
    T&& value() && { return std::move(value_); }
    T* operator->() { return &value_; }
    T const* operator->() const { return &value_; }

private:
    // The value occupies the leading bytes; when there is none, the code is
    // the byte at offset 0. The flag follows the value.
    union {
        T value_;
        errc code_;
    };
    bool has_value_;
};

}  // namespace vek
