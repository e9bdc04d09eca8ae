// A registration with an owner (the Bus, the Session), undone by `Undo` when
// its handle is reset or destroyed. Move-only; the owner must outlive it.
#pragma once

#include <cstdint>
#include <utility>

namespace gustwick::platform::bluez {

template <typename Owner, void (Owner::*Undo)(std::uint64_t)>
class Registration {
public:
    Registration() = default;
    Registration(Registration&& other) noexcept { *this = std::move(other); }
    Registration& operator=(Registration&& other) noexcept {
        if (this != &other) {
            reset();
            owner_ = std::exchange(other.owner_, nullptr);
            id_ = std::exchange(other.id_, 0);
        }
        return *this;
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { reset(); }
    void reset() {
        if (owner_ != nullptr) (owner_->*Undo)(id_);
        owner_ = nullptr;
        id_ = 0;
    }
    explicit operator bool() const { return owner_ != nullptr; }

private:
    friend Owner;
    Registration(Owner* owner, std::uint64_t id) : owner_(owner), id_(id) {}
    Owner* owner_ = nullptr;
    std::uint64_t id_ = 0;
};

}  // namespace gustwick::platform::bluez
