/*
 * Tests four small guard types. Exclusive pairs a value with a lock and gives access only through
 * a live Access. Optional throws BadOptionalAccess when empty. NotNull rejects null raw or smart
 * pointers when it is built, and Span is a pointer-and-count view. Failures are checked by exact
 * message text built from run-time type names. Thread tests show that a second locker waits until
 * the first Access is destroyed and that no increment under the lock is lost.
 */
#include "RuntimeCommon/Exclusive.h"
#include "RuntimeCommon/NotNull.h"
#include "RuntimeCommon/Optional.h"
#include "RuntimeCommon/Span.h"
#include "RuntimeCommon/TypeName.h"
#include "support/Expect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Named (not anonymous) so that the run-time type names in the messages are predictable.
namespace guardtest {
// A plain aggregate with one field, used wherever a test needs a simple guarded or pointed-to type
// whose name appears in messages.
struct Widget {
    int size = 0;
};
// Neither copyable nor movable: an Exclusive must build it in place.
struct Pinned {
    // Takes two arguments, so Exclusive's constructor has to forward them to build the value.
    Pinned(std::string n, int c) : name(std::move(n)), count(c) {}
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;
    std::string name;
    int count;
};
}  // namespace guardtest

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zirktest::messageOf;

// ---- Exclusive ----

TEST(Exclusive, BuildsTheValueInPlaceAndHandsItToTheLockHolder) {
    // The arrow, dereference and get() forms each add one, taking count from 3 to 6, which is
    // checked after relocking.
    Util::Exclusive<guardtest::Pinned> guarded("frames", 3);
    {
        auto access = guarded.lock();
        EXPECT_TRUE(access.ownsLock());
        EXPECT_EQ(access->name, "frames");
        access->count += 1;
        (*access).count += 1;
        access.get().count += 1;
    }
    // The first Access is gone, so locking again must not block.
    EXPECT_EQ(guarded.lock()->count, 6);
}

// Each case locks afresh, unlocks the Access explicitly, then tries one way in. Every way must
// throw ExclusiveDataAccessWithoutLock naming the type, and none may have written, so size is
// still 0 at the end. Relocking in every round also shows that unlock() released the mutex.
TEST(Exclusive, EveryWayToTheValueThrowsOnceTheLockIsReleased) {
    const std::string expected = "Exclusive<guardtest::Widget> accessed while unlocked";
    const std::vector<std::pair<const char*, std::function<void(Util::Exclusive<guardtest::Widget>::Access&)>>>
        reaches = {
            {"arrow", [](auto& a) { a->size = 1; }},
            {"dereference", [](auto& a) { (*a).size = 1; }},
            {"get", [](auto& a) { a.get().size = 1; }},
            {"checkLocked", [](auto& a) { a.checkLocked(); }},
        };
    Util::Exclusive<guardtest::Widget> guarded;
    for (const auto& [name, reach] : reaches) {
        SCOPED_TRACE(name);
        auto access = guarded.lock();
        access.unlock();
        EXPECT_FALSE(access.ownsLock());
        try {
            reach(access);
            ADD_FAILURE() << "reached the value without the lock";
        } catch (const Util::ExclusiveDataAccessWithoutLock& e) {
            EXPECT_EQ(std::string(e.what()), expected);
        }
    }
    EXPECT_EQ(guarded.lock()->size, 0);
}

// The exact spelling of std::vector<std::string> depends on the standard library, so only the
// fixed prefix, the suffix and the namespace start are checked. Catching it as std::runtime_error
// shows the error derives from that class.
TEST(Exclusive, UnlockedAccessErrorIsARuntimeErrorNamingTheGuardedType) {
    Util::Exclusive<std::vector<std::string>> guarded;
    auto access = guarded.lock();
    access.unlock();
    const std::string text = messageOf<std::runtime_error>([&] { access->push_back("x"); });
    EXPECT_THAT(text, StartsWith("Exclusive<"));
    EXPECT_THAT(text, EndsWith("> accessed while unlocked"));
    EXPECT_THAT(text, HasSubstr("std::vector<std::"));
}

// A moved-from Access owns no lock and throws on use. Move-assigning into an Access that holds a
// different Exclusive must release that lock first, so `other` can be locked again later from the
// same thread.
TEST(Exclusive, MovedFromAccessHasNoLockAndTheMovedToAccessKeepsIt) {
    Util::Exclusive<guardtest::Widget> guarded;
    auto first = guarded.lock();
    auto second = std::move(first);
    EXPECT_FALSE(first.ownsLock());  // NOLINT(bugprone-use-after-move): the point of the test
    EXPECT_THROW(first->size = 1, Util::ExclusiveDataAccessWithoutLock);
    second->size = 7;

    Util::Exclusive<guardtest::Widget> other;
    auto third = other.lock();
    third = std::move(second);  // releases `other` and takes over the lock of `guarded`
    EXPECT_FALSE(second.ownsLock());  // NOLINT(bugprone-use-after-move)
    EXPECT_THROW(second.get(), Util::ExclusiveDataAccessWithoutLock);
    EXPECT_EQ(third->size, 7);
    EXPECT_EQ(other.lock()->size, 0);  // would deadlock if the assignment had kept other's lock
}

// Four threads each add 20000 under the lock, so the total must be exactly 80000.
TEST(Exclusive, ThreadsIncrementingUnderTheLockNeverLoseAnUpdate) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    Util::Exclusive<long> counter(0L);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                auto access = counter.lock();
                const long seen = *access;  // a separate read and write: lost updates show without the lock
                *access = seen + 1;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(*counter.lock(), long{kThreads} * kRounds);
}

// The promise tells the main thread that the second thread is about to call lock, and the
// zero-wait check then sees that no value has arrived while the first Access lives. The second
// thread must read "released", the value written just before that Access is destroyed.
TEST(Exclusive, SecondLockerWaitsUntilTheFirstAccessIsDestroyed) {
    Util::Exclusive<std::string> guarded("initial");
    std::promise<void> aboutToLock;
    std::promise<std::string> seenBySecond;
    auto seen = seenBySecond.get_future();

    // Held in a unique_ptr so the Access can be destroyed at a chosen point with reset, releasing
    // the lock partway through the test.
    auto first = std::make_unique<Util::Exclusive<std::string>::Access>(guarded.lock());
    **first = "held";
    std::thread second([&] {
        aboutToLock.set_value();
        seenBySecond.set_value(*guarded.lock());
    });
    aboutToLock.get_future().wait();
    // Whatever the scheduling, the second thread cannot have the value while the first Access lives.
    EXPECT_NE(seen.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    **first = "released";
    first.reset();
    second.join();
    EXPECT_EQ(seen.get(), "released");
}

// ---- Optional ----

TEST(Optional, EmptyValueThrowsBadOptionalAccessWhichIsNotARuntimeError) {
    Util::Optional<std::string> reply;
    EXPECT_FALSE(reply.engaged());
    EXPECT_FALSE(reply);
    std::string caughtAs;
    // The runtime_error handler comes first. Reaching the std::exception handler, with that
    // message, proves BadOptionalAccess is a std::exception but not a runtime_error.
    try {
        reply.value();
    } catch (const std::runtime_error&) {
        caughtAs = "runtime_error";
    } catch (const std::exception& e) {
        caughtAs = e.what();
    }
    EXPECT_EQ(caughtAs, "Attempt to access value of a disengaged optional object");

    // value(), operator-> and operator* all throw on an empty value, through both const and
    // non-const paths.
    const Util::Optional<std::string>& constReply = reply;
    EXPECT_THROW(constReply.value(), Util::BadOptionalAccess);
    EXPECT_THROW(reply->size(), Util::BadOptionalAccess);
    EXPECT_THROW(*constReply, Util::BadOptionalAccess);
}

// value() returns a modifiable reference, so appending changes the stored string. reset() empties
// it again. emplace forwards its arguments to std::string's (count, char) constructor, giving
// "zz".
TEST(Optional, HoldsValueUntilReset) {
    Util::Optional<std::string> reply(std::string("ok"));
    ASSERT_TRUE(reply.engaged());
    EXPECT_EQ(reply.value(), "ok");
    reply.value() += "!";
    EXPECT_EQ(*reply, "ok!");
    EXPECT_EQ(reply->size(), 3u);

    reply.reset();
    EXPECT_FALSE(reply.engaged());
    EXPECT_THROW(reply.value(), Util::BadOptionalAccess);

    reply.emplace(2, 'z');
    EXPECT_EQ(reply.value(), "zz");
}

// ---- NotNull ----

template <class P>
std::string expectedNullText() {
    // Builds the message NotNull is expected to throw: the run-time name of a pointer to the
    // guarded pointer type. A raw Widget* thus becomes "guardtest::Widget**".
    return "null ptr of type " + typeName<P*>();
}

// Moving owner into keeper first leaves owner as an empty shared_ptr while the object still
// exists. The NotNull built from owner must therefore throw. EndsWith("*") checks the extra
// pointer level in the name.
TEST(NotNull, NullPointersOfEveryKindThrowNamingThePointerType) {
    {
        auto owner = std::make_shared<guardtest::Widget>();
        auto keeper = std::move(owner);
        const std::string text = messageOf<std::runtime_error>(
            [&] { Zirk::NotNull<std::shared_ptr<guardtest::Widget>> n(std::move(owner)); });
        EXPECT_EQ(text, expectedNullText<std::shared_ptr<guardtest::Widget>>());
        EXPECT_THAT(text, StartsWith("null ptr of type std::shared_ptr<guardtest::Widget>"));
        EXPECT_THAT(text, EndsWith("*"));
    }
    {
        std::unique_ptr<guardtest::Widget> empty;
        const std::string text = messageOf<std::runtime_error>(
            [&] { Zirk::NotNull<std::unique_ptr<guardtest::Widget>> n(std::move(empty)); });
        EXPECT_EQ(text, expectedNullText<std::unique_ptr<guardtest::Widget>>());
        EXPECT_THAT(text, StartsWith("null ptr of type std::unique_ptr<guardtest::Widget"));
    }
    {
        guardtest::Widget* raw = nullptr;
        EXPECT_EQ(messageOf<std::runtime_error>([&] { Zirk::NotNull<guardtest::Widget*> n(raw); }),
                  "null ptr of type guardtest::Widget**");
    }
}

// NotNull takes the source over by move and leaves the source empty. The shared_ptr's use count
// stays 1, the unique_ptr keeps the same address, and writes through the NotNull reach the object.
// With a custom deleter, that deleter is kept and runs exactly once when the NotNull leaves scope.
TEST(NotNull, TakesTheSourceOverAndReachesThePointee) {
    auto shared = std::make_shared<guardtest::Widget>(guardtest::Widget{4});
    Zirk::NotNull<std::shared_ptr<guardtest::Widget>> fromShared(std::move(shared));
    EXPECT_EQ(shared, nullptr);  // NOLINT(bugprone-use-after-move): the source is left empty
    EXPECT_EQ(fromShared.get().use_count(), 1);
    EXPECT_EQ(fromShared->size, 4);

    auto unique = std::make_unique<guardtest::Widget>(guardtest::Widget{9});
    const guardtest::Widget* address = unique.get();
    Zirk::NotNull<std::unique_ptr<guardtest::Widget>> fromUnique(std::move(unique));
    EXPECT_EQ(unique, nullptr);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(fromUnique.get().get(), address);
    (*fromUnique).size = 10;
    EXPECT_EQ(address->size, 10);

    int closed = 0;
    auto closer = [&closed](guardtest::Widget* w) {
        ++closed;
        delete w;
    };
    {
        std::unique_ptr<guardtest::Widget, decltype(closer)> custom(new guardtest::Widget{1}, closer);
        Zirk::NotNull<std::unique_ptr<guardtest::Widget, decltype(closer)>> withDeleter(std::move(custom));
        EXPECT_EQ(withDeleter->size, 1);
    }
    EXPECT_EQ(closed, 1);
}

// check() is the static form: it returns a set pointer unchanged and throws the constructor's
// message for null.
TEST(NotNull, CheckReturnsASetPointerAndRejectsANullOne) {
    guardtest::Widget widget{3};
    EXPECT_EQ(Zirk::NotNull<guardtest::Widget*>::check(&widget), &widget);
    EXPECT_EQ(messageOf<std::runtime_error>([] { Zirk::NotNull<guardtest::Widget*>::check(nullptr); }),
              "null ptr of type guardtest::Widget**");
}

// ---- Span ----

TEST(Span, EmptyStringGivesNullDataAndCountZero) {
    // std::string's data() is not null even when empty, as the first assertion confirms; the Span
    // still stores null for a zero-length source.
    const std::string empty;
    ASSERT_NE(empty.data(), nullptr);
    const Span<char> span(empty);
    EXPECT_EQ(span.data(), nullptr);
    EXPECT_EQ(span.count(), 0u);
    EXPECT_TRUE(span.empty());
}

// The embedded NUL is kept: the count comes from the string's size, 5, not from a search for a
// terminator.
TEST(Span, StringGivesItsCharactersAndLength) {
    const std::string withZero("ab\0cd", 5);
    const Span<char> span(withZero);
    EXPECT_EQ(span.data(), withZero.data());
    EXPECT_EQ(span.count(), 5u);
    EXPECT_EQ(std::string(span.begin(), span.end()), withZero);
}

// With count 0 the given pointer is dropped, so both empty spans have null data, whether they came
// from an array or from nullptr.
TEST(Span, ZeroCountStoresNullWhateverPointerWasPassed) {
    const char text[] = "abc";
    const Span<char> fromText(text, 0);
    EXPECT_EQ(fromText.data(), nullptr);
    const Span<unsigned char> fromNull(nullptr, 0);
    EXPECT_EQ(fromNull.data(), nullptr);
    EXPECT_EQ(fromNull.count(), 0u);
}

// A null pointer with a nonzero count throws, up to the largest uint64 count. The message names a
// const pointer to a const pointer of the element type, for example "char const* const*".
TEST(Span, NullPointerWithElementsThrowsNamingTheElementType) {
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string expected;
    };
    const Case cases[] = {
        {"char", [] { Span<char>(nullptr, 1); }, "null ptr of type char const* const*"},
        {"unsigned char", [] { Span<unsigned char>(nullptr, 16); }, "null ptr of type unsigned char const* const*"},
        {"std::byte", [] { Span<std::byte>(nullptr, ~std::uint64_t{0}); }, "null ptr of type std::byte const* const*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(messageOf<std::runtime_error>(c.make), c.expected);
    }
}

// as<T>() views the same elements as another type, keeping the address. For char to std::byte,
// both one byte wide, the count stays the string's size of 7. An empty source converts to null
// data with count 0.
TEST(Span, CharactersViewedAsBytesKeepPointerAndCount) {
    const std::string text = "payload";
    const Span<char> chars(text);
    const Span<std::byte> bytes = chars.as<std::byte>();
    EXPECT_EQ(static_cast<const void*>(bytes.data()), static_cast<const void*>(text.data()));
    EXPECT_EQ(bytes.count(), text.size());
    const Span<unsigned char> none = Span<char>(std::string()).as<unsigned char>();
    EXPECT_EQ(none.data(), nullptr);
    EXPECT_EQ(none.count(), 0u);
}

}  // namespace
