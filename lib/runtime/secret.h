// The one way secrets (passwords, keys, the SRS secret) leave memory: every
// copy is zeroed before its storage is freed or goes out of scope, on every
// path, errors and exceptions too. explicit_bzero is used because a plain
// memset before free is a dead store the compiler may drop.
#pragma once

#include <cstdlib>
#include <cstring>

namespace vantor {

inline void wipe_secret(void* data, size_t size) noexcept
{
    if (data != nullptr && size > 0)
        explicit_bzero(data, size);
}

// Zeroes a fixed region (a stack array, a static buffer) when the scope ends.
class WipeOnExit {
public:
    WipeOnExit(void* data, size_t size) noexcept : data_(data), size_(size) {}
    ~WipeOnExit() { wipe_secret(data_, size_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    void* data_;
    size_t size_;
};

// A malloc'd C string that is wiped before it is freed. capacity is the
// size of the allocation when known (getline fills both fields); without it
// the text up to its NUL is wiped.
struct SecretText {
    char* text = nullptr;
    size_t capacity = 0;

    SecretText() = default;
    explicit SecretText(char* t, size_t size = 0) noexcept : text(t), capacity(size) {}
    ~SecretText() { reset(); }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;

    void reset(char* t = nullptr, size_t size = 0) noexcept
    {
        if (text != nullptr) {
            wipe_secret(text, capacity > 0 ? capacity : std::strlen(text));
            std::free(text);
        }
        text = t;
        capacity = size;
    }
    char* get() const noexcept { return text; }
    explicit operator bool() const noexcept { return text != nullptr; }
};

// A zero-filled heap buffer of a fixed size, wiped before it is released.
class SecretBuffer {
public:
    explicit SecretBuffer(size_t size)
        : data_(static_cast<unsigned char*>(std::calloc(size ? size : 1, 1))), size_(size)
    {
    }
    ~SecretBuffer()
    {
        wipe_secret(data_, size_);
        std::free(data_);
    }
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;

    unsigned char* get() const noexcept { return data_; }
    explicit operator bool() const noexcept { return data_ != nullptr; }

private:
    unsigned char* data_;
    size_t size_;
};

} // namespace vantor
