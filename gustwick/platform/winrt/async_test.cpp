/*
 * Exercises await_result against simulated operations that complete before the wait, during it, or
 * too late. The fixture owns the dispatcher on which the operations run, and each test makes its
 * own event queue. Failures are compared as whole messages, so the name of the operation and the
 * wording are both fixed here. The last two tests check that an abandoned operation is cancelled,
 * closed and rid of its handler.
 */
#include "gustwick/platform/winrt/async.h"

#include <gtest/gtest.h>

#include <thread>

#include "sim/winrt/buffer.h"
#include "sim/winrt/dispatcher.h"
#include "sim/winrt/operation.h"

namespace gustwick::platform::winrt {
namespace {

using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;
using sim::winrt::ByteBuffer;
using sim::winrt::make;
using sim::winrt::Operation;
using StatusOperation = Operation<GattCommunicationStatusType>;

// Returns the message of the BleFailure that `action` throws. A normal return gives a text that
// equals no expected message, so the comparison fails; other exception types pass through to the
// test framework.
std::string failure_text(const std::function<void()>& action) {
    try {
        action();
    } catch (const BleFailure& failure) {
        return failure.what();
    }
    return "(no BleFailure)";
}

// Operations of the simulated runtime, on its own threads.
class AwaitResult : public ::testing::Test {
protected:
    template <class T = GattCommunicationStatusType>
    sim::winrt::Ref<Operation<T>> new_operation() {
        return make<Operation<T>>(runtime_threads, nullptr);
    }

    // A member of the fixture, so it outlives the operations that are local to a test body.
    sim::winrt::Dispatcher runtime_threads;
};

TEST_F(AwaitResult, ReturnsTheResultAndDispatchesOtherEventsMeanwhile) {
    const auto events = std::make_shared<EventQueue>();
    auto operation = new_operation();
    bool other_event_ran = false;
    std::thread runtime([&] {
        // Posted ahead of the completion: the test relies on the wait running this event before
        // the outcome ends it.
        events->post([&] { other_event_ran = true; });
        // The operation completes although its GATT status is a bad one: await_result hands such a
        // status back as a value and leaves the judgement to its caller.
        operation->complete(AsyncStatus::completed, GattCommunicationStatus::unreachable);
    });
    const ComRef<IAsyncOperation<GattCommunicationStatusType>> as_operation = operation;
    const auto status = await_result(events, as_operation, 10s, "writing");
    runtime.join();
    EXPECT_EQ(status, GattCommunicationStatus::unreachable);
    EXPECT_TRUE(other_event_ran);
}

TEST_F(AwaitResult, HandsOverAnObjectResultAsAnOwnedReference) {
    const auto events = std::make_shared<EventQueue>();
    auto operation = new_operation<BluetoothLEDevice>();
    // Any inspectable object stands in for the device here.
    auto device = make<ByteBuffer>(1);
    operation->complete(AsyncStatus::completed,
                        reinterpret_cast<IBluetoothLEDevice*>(static_cast<IBuffer*>(device.get())));
    const ULONG before = device->reference_count();  // the test's and the operation's
    {
        const ComRef<IAsyncOperation<BluetoothLEDevice>> as_operation = operation;
        const auto result = await_result(events, as_operation, 10s, "opening");
        EXPECT_EQ(static_cast<void*>(result.get()),
                  static_cast<void*>(static_cast<IBuffer*>(device.get())));
        // One more than before: GetResults gives out a reference, which await_result adopts
        // without adding its own. A second extra reference here would be a leak.
        EXPECT_EQ(device->reference_count(), before + 1);
    }
    EXPECT_EQ(device->reference_count(), before);
}

TEST_F(AwaitResult, FailuresNameTheOperation) {
    const auto events = std::make_shared<EventQueue>();
    const struct {
        AsyncStatus status;
        HRESULT error;
        std::string text;
    } cases[] = {
        {AsyncStatus::error, HRESULT(0x80650081),
         "connecting to C0:FF:EE:12:34:56 failed (HRESULT 0x80650081: ATT application or "
         "profile error)"},
        {AsyncStatus::canceled, S_OK, "connecting to C0:FF:EE:12:34:56 was cancelled"},
    };
    for (const auto& c : cases) {
        auto operation = new_operation();
        // Completed before the wait begins, so the handler is registered on a finished operation
        // and must still be told of the outcome.
        operation->complete(c.status, {}, c.error);
        const ComRef<IAsyncOperation<GattCommunicationStatusType>> as_operation = operation;
        EXPECT_EQ(failure_text([&] {
                      await_result(events, as_operation, 10s, "connecting to C0:FF:EE:12:34:56");
                  }),
                  c.text);
    }
    // An empty reference is refused at once, before a handler is registered, so the 10 s limit
    // plays no part.
    EXPECT_EQ(failure_text([&] {
                  await_result(events, ComRef<IAsyncOperation<GattCommunicationStatusType>>(), 10s,
                               "writing");
              }),
              "writing failed (no operation)");
}

TEST_F(AwaitResult, AnOperationThatOutlivesTheLimitIsCancelledAndClosed) {
    const auto events = std::make_shared<EventQueue>();
    auto operation = new_operation();
    const ComRef<IAsyncOperation<GattCommunicationStatusType>> as_operation = operation;
    EXPECT_EQ(failure_text([&] { await_result(events, as_operation, 20ms, "writing"); }),
              "writing timed out");
    EXPECT_TRUE(operation->cancel_asked());
    EXPECT_TRUE(operation->closed());
    EXPECT_FALSE(operation->has_handler());  // the facility's handler is let go
    // A completion after the limit is harmless.
    operation->complete(AsyncStatus::canceled);
    // Runs whatever the late completion may have posted. The condition stays false, so this
    // returns after 1 ms.
    events->run_until([] { return false; }, EventQueue::Clock::now() + 1ms);
}

// The program stops while an operation is pending: the wait ends at once
// (not at the 10 s limit) and the operation is cancelled and closed.
TEST_F(AwaitResult, AStopCancelsAndClosesThePendingOperation) {
    const auto events = std::make_shared<EventQueue>();
    stopping::StopRequest stop;
    stopping::StopGate gate(&stop);
    events->watch(gate);
    // The request comes from another thread while the queue may be blocked in its wait, so it has
    // to wake the queue as well.
    const auto waker = stop.on_request([events] { events->wake(); });
    auto operation = new_operation();
    const ComRef<IAsyncOperation<GattCommunicationStatusType>> as_operation = operation;
    std::thread console([&stop] {
        // Gives the main thread time to enter the wait, so that the stop meets an operation that
        // is already pending.
        std::this_thread::sleep_for(20ms);
        stop.request(1);
    });
    EXPECT_THROW(await_result(events, as_operation, 10s, "writing"), Stopped);
    console.join();
    EXPECT_TRUE(operation->cancel_asked());
    EXPECT_TRUE(operation->closed());
    EXPECT_FALSE(operation->has_handler());
}

}  // namespace
}  // namespace gustwick::platform::winrt
