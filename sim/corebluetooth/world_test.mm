// The simulated CoreBluetooth as the backend meets it: one row per behaviour
// of macOS that the simulator follows, each driving the simulated framework
// through its own classes with a recording delegate. The framework's
// connection to the system is one per process, so CTest runs each row in a
// process of its own.
#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gustwick/device/start_sequence.h"
#include "gustwick/platform/corebluetooth/api.h"

using namespace std::chrono_literals;

namespace {

// What the delegate heard, one line per call.
struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    CBPeripheral* peripheral = nil;  // retained: the last one discovered

    void add(std::string line) {
        {
            const std::lock_guard lock(mutex);
            lines.push_back(std::move(line));
        }
        changed.notify_all();
    }
    // Waits for the `nth` line (1-based) that starts with `prefix`.
    bool wait_for(const std::string& prefix, std::chrono::milliseconds limit, int nth = 1) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return count_locked(prefix) >= nth; });
    }
    std::vector<std::string> snapshot() {
        const std::lock_guard lock(mutex);
        return lines;
    }
    int count(const std::string& prefix) {
        const std::lock_guard lock(mutex);
        return count_locked(prefix);
    }

private:
    int count_locked(const std::string& prefix) const {
        int n = 0;
        for (const auto& line : lines) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
};

std::string text(NSString* string) {
    return string != nil ? std::string([string UTF8String]) : std::string("-");
}

}  // namespace

@interface GWRecorder : NSObject <CBCentralManagerDelegate, CBPeripheralDelegate> {
@public
    Heard* heard_;
}
@end

@implementation GWRecorder
- (void)centralManagerDidUpdateState:(CBCentralManager*)central {
    heard_->add("state " + std::to_string([central state]));
}
- (void)centralManager:(CBCentralManager*)central
    didDiscoverPeripheral:(CBPeripheral*)peripheral
        advertisementData:(NSDictionary*)advertisementData
                     RSSI:(NSNumber*)RSSI {
    {
        const std::lock_guard lock(heard_->mutex);
        [peripheral retain];
        [heard_->peripheral release];
        heard_->peripheral = peripheral;
    }
    heard_->add("discovered " +
                text([advertisementData objectForKey:CBAdvertisementDataLocalNameKey]) + " name " +
                text([peripheral name]));
}
- (void)centralManager:(CBCentralManager*)central didConnectPeripheral:(CBPeripheral*)peripheral {
    [peripheral setDelegate:self];
    heard_->add("connected");
}
- (void)centralManager:(CBCentralManager*)central
    didFailToConnectPeripheral:(CBPeripheral*)peripheral
                         error:(NSError*)error {
    heard_->add("failed-to-connect");
}
- (void)centralManager:(CBCentralManager*)central
    didDisconnectPeripheral:(CBPeripheral*)peripheral
                      error:(NSError*)error {
    heard_->add("disconnected");
}
- (void)peripheral:(CBPeripheral*)peripheral didDiscoverServices:(NSError*)error {
    std::string line = "services";
    NSArray* services = [peripheral services];
    for (NSUInteger i = 0; i < [services count]; ++i) {
        line += " " + text([[[services objectAtIndex:i] UUID] UUIDString]);
    }
    heard_->add(line);
}
- (void)peripheral:(CBPeripheral*)peripheral
    didDiscoverCharacteristicsForService:(CBService*)service
                                   error:(NSError*)error {
    heard_->add("characteristics");
}
- (void)peripheral:(CBPeripheral*)peripheral
    didUpdateNotificationStateForCharacteristic:(CBCharacteristic*)characteristic
                                          error:(NSError*)error {
    heard_->add("notify-state");
}
- (void)peripheral:(CBPeripheral*)peripheral
    didWriteValueForCharacteristic:(CBCharacteristic*)characteristic
                             error:(NSError*)error {
    heard_->add("written");
}
- (void)peripheral:(CBPeripheral*)peripheral
    didUpdateValueForCharacteristic:(CBCharacteristic*)characteristic
                              error:(NSError*)error {
    heard_->add("value");
}
- (void)peripheralIsReadyToSendWriteWithoutResponse:(CBPeripheral*)peripheral {
    heard_->add("ready");
}
- (void)peripheral:(CBPeripheral*)peripheral didModifyServices:(NSArray*)invalidatedServices {
    heard_->add("modified " + std::to_string([invalidatedServices count]));
}
@end

namespace {

class SimulatedCoreBluetooth : public ::testing::Test {
protected:
    ~SimulatedCoreBluetooth() override {
        // The manager is left alive: the framework may still be calling it.
        pool_ = nil;
    }

    // The scenario, then the manager: the framework reads it on first use.
    void start(const std::string& scenario) {
        char dir[] = "/tmp/gustwick-cb-sim-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        std::ofstream(dir_ + "/scenario") << scenario;
        setenv("GUSTWICK_CB_SCENARIO", (dir_ + "/scenario").c_str(), 1);
        setenv("GUSTWICK_CB_LOG", (dir_ + "/log").c_str(), 1);
        pool_ = [NSAutoreleasePool new];
        recorder_ = [GWRecorder new];
        recorder_->heard_ = &heard_;
        manager_ = [[CBCentralManager alloc]
            initWithDelegate:recorder_
                       queue:dispatch_queue_create("test", DISPATCH_QUEUE_SERIAL)
                     options:nil];
    }

    std::string log() {
        std::ifstream file(dir_ + "/log");
        std::ostringstream all;
        all << file.rdbuf();
        return all.str();
    }

    CBPeripheral* peripheral() {
        const std::lock_guard lock(heard_.mutex);
        return heard_.peripheral;
    }

    CBCharacteristic* characteristic(const char* uuid) {
        NSArray* services = [peripheral() services];
        for (NSUInteger s = 0; s < [services count]; ++s) {
            NSArray* found = [[services objectAtIndex:s] characteristics];
            for (NSUInteger c = 0; c < [found count]; ++c) {
                CBCharacteristic* characteristic = [found objectAtIndex:c];
                if (text([[characteristic UUID] UUIDString]) == uuid) return characteristic;
            }
        }
        return nil;
    }

    // Found, connected, services and characteristics discovered.
    void link_up() {
        ASSERT_TRUE(heard_.wait_for("state 5", 3s));
        [manager_ scanForPeripheralsWithServices:nil options:nil];
        ASSERT_TRUE(heard_.wait_for("discovered", 3s));
        [manager_ stopScan];
        [manager_ connectPeripheral:peripheral() options:nil];
        ASSERT_TRUE(heard_.wait_for("connected", 3s));
        [peripheral() discoverServices:nil];
        ASSERT_TRUE(heard_.wait_for("services", 3s));
        NSArray* services = [peripheral() services];
        for (NSUInteger s = 0; s < [services count]; ++s) {
            [peripheral() discoverCharacteristics:nil forService:[services objectAtIndex:s]];
            ASSERT_TRUE(heard_.wait_for("characteristics", 3s, static_cast<int>(s) + 1));
        }
    }

    // The instrument streaming: notifications on, the start sequence
    // written with response.
    void streaming() {
        ASSERT_NO_FATAL_FAILURE(link_up());
        [peripheral() setNotifyValue:YES forCharacteristic:characteristic("FFF2")];
        ASSERT_TRUE(heard_.wait_for("notify-state", 3s));
        int n = 0;
        for (const auto& frame : gustwick::device::start_sequence()) {
            [peripheral() writeValue:[NSData dataWithBytes:frame.data() length:frame.size()]
                   forCharacteristic:characteristic("FFF1")
                                type:CBCharacteristicWriteWithResponse];
            ASSERT_TRUE(heard_.wait_for("written", 3s, ++n));
        }
        ASSERT_TRUE(heard_.wait_for("value", 3s));
    }

    Heard heard_;
    std::string dir_;
    NSAutoreleasePool* pool_ = nil;
    GWRecorder* recorder_ = nil;
    CBCentralManager* manager_ = nil;
};

const std::string instrument = "device AA:BB:CC:DD:EE:01 name \"T410i 0815\" interval 0.05\n";

TEST_F(SimulatedCoreBluetooth, ADenialIsUnauthorizedWithTheAuthorizationDenied) {
    start(instrument + "authorization denied\n");
    ASSERT_TRUE(heard_.wait_for("state", 3s));
    EXPECT_EQ(heard_.snapshot().front(), "state 3");
    EXPECT_EQ([CBManager authorization], CBManagerAuthorizationDenied);
}

TEST_F(SimulatedCoreBluetooth, AColdStartMayShowUnauthorizedForAMoment) {
    start(instrument + "authorization unauthorized-at-start 0.3\n");
    ASSERT_TRUE(heard_.wait_for("state 5", 3s));
    EXPECT_EQ(heard_.snapshot(), (std::vector<std::string>{"state 3", "state 5"}));
    EXPECT_EQ([CBManager authorization], CBManagerAuthorizationAllowedAlways);
}

TEST_F(SimulatedCoreBluetooth, AnOpenPromptGivesNoStateAtAll) {
    start(instrument + "authorization prompt 1.5\n");
    EXPECT_FALSE(heard_.wait_for("state", 1s));
    EXPECT_EQ([CBManager authorization], CBManagerAuthorizationNotDetermined);
    ASSERT_TRUE(heard_.wait_for("state 5", 2s));
    EXPECT_EQ([CBManager authorization], CBManagerAuthorizationAllowedAlways);
}

TEST_F(SimulatedCoreBluetooth, PowerOffWhileLinkedSendsNoDisconnectAndInvalidatesPeripherals) {
    start(instrument + "stream rate 20\npower-off after 0.3 for 0.5\n");
    ASSERT_NO_FATAL_FAILURE(streaming());
    ASSERT_TRUE(heard_.wait_for("state 4", 2s));
    ASSERT_TRUE(heard_.wait_for("state 5", 2s, 2));
    EXPECT_EQ(heard_.count("disconnected"), 0);
    CBPeripheral* stale = [[peripheral() retain] autorelease];
    [stale discoverServices:nil];
    [manager_ scanForPeripheralsWithServices:nil options:nil];
    ASSERT_TRUE(heard_.wait_for("discovered", 3s, 2));
    EXPECT_NE(peripheral(), stale);
    EXPECT_NE(log().find("misuse discoverServices: on an invalid peripheral object"),
              std::string::npos)
        << log();
}

TEST_F(SimulatedCoreBluetooth, AFullWriteQueueDropsWritesAndSaysWhenReady) {
    start("device AA:BB:CC:DD:EE:01 name \"T410i 0815\" interval 0.05 command-flags "
          "write-without-response\nwrite-queue 2\n");
    ASSERT_NO_FATAL_FAILURE(link_up());
    CBCharacteristic* command = characteristic("FFF1");
    ASSERT_NE(command, nil);
    EXPECT_EQ([command properties], CBCharacteristicPropertyWriteWithoutResponse);
    const std::uint8_t byte = 1;
    NSData* data = [NSData dataWithBytes:&byte length:1];
    EXPECT_TRUE([peripheral() canSendWriteWithoutResponse]);
    for (int i = 0; i < 3; ++i) {
        [peripheral() writeValue:data
               forCharacteristic:command
                            type:CBCharacteristicWriteWithoutResponse];
    }
    EXPECT_FALSE([peripheral() canSendWriteWithoutResponse]);
    ASSERT_TRUE(heard_.wait_for("ready", 2s));
    EXPECT_TRUE([peripheral() canSendWriteWithoutResponse]);
    const std::string all = log();
    EXPECT_NE(all.find("event write-dropped AA:BB:CC:DD:EE:01 01"), std::string::npos) << all;
}

TEST_F(SimulatedCoreBluetooth, ChangedServicesAreInvalidatedByDidModifyServices) {
    start(instrument + "stream rate 20\nchange-services after 0.3\n");
    ASSERT_NO_FATAL_FAILURE(streaming());
    ASSERT_TRUE(heard_.wait_for("modified 1", 2s));
    EXPECT_EQ([[peripheral() services] count], 0u);
    const int values = heard_.count("value");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(heard_.count("value"), values);
}

TEST_F(SimulatedCoreBluetooth, ACancelledPendingConnectFailsAndDisconnects) {
    start(instrument + "hang connectPeripheral:options: 1\ncancel-pending also-disconnects\n");
    ASSERT_TRUE(heard_.wait_for("state 5", 3s));
    [manager_ scanForPeripheralsWithServices:nil options:nil];
    ASSERT_TRUE(heard_.wait_for("discovered", 3s));
    [manager_ stopScan];
    [manager_ connectPeripheral:peripheral() options:nil];
    [manager_ cancelPeripheralConnection:peripheral()];
    ASSERT_TRUE(heard_.wait_for("disconnected", 2s));
    EXPECT_EQ(heard_.count("failed-to-connect"), 1);
}

TEST_F(SimulatedCoreBluetooth, ACancelMayGetNoCallbackAtAll) {
    start(instrument + "cancel silent\n");
    ASSERT_NO_FATAL_FAILURE(link_up());
    [manager_ cancelPeripheralConnection:peripheral()];
    EXPECT_FALSE(heard_.wait_for("disconnected", 1s));
    EXPECT_EQ([peripheral() state], CBPeripheralStateDisconnected);
}

TEST_F(SimulatedCoreBluetooth, TheCachedGapNameDiffersFromTheAdvertisedOne) {
    start(instrument + "gap-name AA:BB:CC:DD:EE:01 \"T410i old\"\n");
    ASSERT_TRUE(heard_.wait_for("state 5", 3s));
    [manager_ scanForPeripheralsWithServices:nil options:nil];
    ASSERT_TRUE(heard_.wait_for("discovered", 3s, 2));
    const auto lines = heard_.snapshot();
    EXPECT_EQ(lines[1], "discovered - name T410i old");
    EXPECT_EQ(lines[2], "discovered T410i 0815 name T410i old");
}

TEST_F(SimulatedCoreBluetooth, TheSystemsGapAndGattServicesAreHidden) {
    start(instrument);
    ASSERT_NO_FATAL_FAILURE(link_up());
    EXPECT_EQ(heard_.count("services FFF0"), 1) << heard_.snapshot()[3];
}

TEST_F(SimulatedCoreBluetooth, OnMacOS12_1AScanWithoutAFilterReportsNothing) {
    start(instrument + "macos 12.1\n");
    ASSERT_TRUE(heard_.wait_for("state 5", 3s));
    char version[16] = {};
    size_t size = sizeof version;
    ASSERT_EQ(sysctlbyname("kern.osproductversion", version, &size, nullptr, 0), 0);
    EXPECT_STREQ(version, "12.1");
    [manager_ scanForPeripheralsWithServices:nil options:nil];
    EXPECT_FALSE(heard_.wait_for("discovered", 1s));
}

}  // namespace
