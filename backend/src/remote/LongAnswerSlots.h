#pragma once
#include <atomic>
#include <optional>

// The web port's admission of answers that hold their server thread for a long time (event
// streams, live listening, previews): together they may take only so many threads, so the
// UI and the API keep answering however many of them are open. Any thread, without a lock.
class LongAnswerSlots {
public:
    // One admitted answer; gives its slot back when destroyed. Move-only.
    class Ticket {
    public:
        explicit Ticket(LongAnswerSlots& owner)
            : owner(&owner)
        {
        }
        Ticket(Ticket&& other) noexcept
            : owner(other.owner)
        {
            other.owner = nullptr;
        }
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket()
        {
            if (owner)
                owner->inUse.fetch_sub(1);
        }

    private:
        LongAnswerSlots* owner;
    };

    explicit LongAnswerSlots(unsigned capacity)
        : capacity(capacity)
    {
    }

    // A ticket while fewer than `capacity` are out; none otherwise.
    std::optional<Ticket> tryTake()
    {
        unsigned current = inUse.load();
        while (current < capacity) {
            if (inUse.compare_exchange_weak(current, current + 1))
                return std::optional<Ticket>(std::in_place, *this);
        }
        return std::nullopt;
    }

    unsigned taken() const { return inUse.load(); }

private:
    const unsigned capacity;
    std::atomic<unsigned> inUse{0};
};
