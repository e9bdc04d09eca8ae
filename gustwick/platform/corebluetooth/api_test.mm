// The hand-declared CoreBluetooth API against published metadata.
//
// The backend, the simulated CoreBluetooth and this test are all built from
// api.h, so a wrong argument type, a selector on the wrong class or a
// misspelled optional delegate method would pass every other test here and
// fail only on a Mac (a misspelled optional delegate method even compiles
// silently: the framework just never calls it). This test reads what the
// compiler made of our declarations from the Objective-C runtime and
// compares it with rows taken from the metadata:
// - the simulated classes' methods: the compiler checks each @implementation
//   against its @interface in api.h, and the runtime gives each method's
//   selector and type encoding;
// - the backend's delegate class: each delegate method it implements;
// - the selectors the backend sends, read from its object files;
// - the superclass chains, the enumerators and the constants' names.
//
// Source of the rows: Apple's CoreBluetooth headers as generated into the
// objc2 project's Rust bindings (github.com/madsmtm/objc2-generated, folder
// CoreBluetooth/, commit fff28a8e2889d32c2a832672a94eeff42cd6c6d2; files
// CBManager.rs, CBCentralManager.rs, CBCentralManagerConstants.rs,
// CBPeer.rs, CBPeripheral.rs, CBAttribute.rs, CBService.rs,
// CBCharacteristic.rs, CBUUID.rs, CBError.rs, CBAdvertisementData.rs).
// There a class's chain is its `#[unsafe(super(...))]` line, a method is an
// `#[unsafe(method(selector))]` line with its Rust signature (`&self`: an
// instance method, none: a class method), a protocol method is optional when
// marked `#[optional]`, and an enumerator is a `pub const` with the C name
// in its `#[doc(alias)]`.
//
// A row's encoding is derived from the Rust signature as Apple's compiler
// encodes it on 64-bit targets: the return type, then `@:` for self and
// _cmd, then one code per argument. Objects (`&T`, `Option<&T>`,
// `Retained<T>`, DispatchQueue) are `@`; NSInteger and the NS_ENUMs over it
// `q`; NSUInteger and the NS_OPTIONS over it `Q`; `bool` (BOOL) `B`;
// u16 `S`; CFAbsoluteTime `d`; no result `v`.
//
// What differs by ABI is normalised on the declared side only
// (canonical_encoding): the frame offsets GCC's runtime writes after each
// code are dropped, so are the qualifiers (const, oneway, in/out); `l` and
// `L` become `q` and `Q` where long has 64 bits (GCC encodes long as `l`,
// Apple's clang as `q`); and this platform's encoding of BOOL becomes `B`
// (BOOL is unsigned char `C` on GNUstep, signed char `c` on x86_64 macOS,
// bool `B` on arm64 macOS). No method in the rows takes a char, so the BOOL
// rule cannot hide a real difference.
#import "gustwick/platform/corebluetooth/api.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <objc/runtime.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#ifndef GUSTWICK_CB_DELEGATE_CLASS
#error "GUSTWICK_CB_DELEGATE_CLASS must name the backend's delegate class"
#endif
#ifndef GUSTWICK_CB_BACKEND_OBJECTS
#error "GUSTWICK_CB_BACKEND_OBJECTS must name the file listing the backend's object files"
#endif

namespace {

// A declared type encoding in the rows' form (see the top of this file).
std::string canonical_encoding(const char* declared) {
    const char bool_code = @encode(BOOL)[0];
    std::string out;
    for (const char* p = declared; *p != '\0'; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9') continue;                  // frame offsets
        if (std::strchr("rnNoORV", c) != nullptr) continue;  // qualifiers
        if (c == bool_code) {
            out += 'B';
        } else if (sizeof(long) == 8 && c == 'l') {
            out += 'q';
        } else if (sizeof(long) == 8 && c == 'L') {
            out += 'Q';
        } else {
            out += c;
        }
    }
    return out;
}

TEST(CoreBluetoothApiEncoding, NormalisesWhatDiffersByAbi) {
    EXPECT_EQ(canonical_encoding("v40@0:8@16@24q32"), "v@:@@q");
    EXPECT_EQ(canonical_encoding("Vv16@0:8"), "v@:");
    EXPECT_EQ(canonical_encoding("@24@0:8r*16"), "@@:*");
    EXPECT_EQ(canonical_encoding(@encode(BOOL)), "B");
    EXPECT_EQ(canonical_encoding(@encode(NSInteger)), "q");
    EXPECT_EQ(canonical_encoding(@encode(NSUInteger)), "Q");
    EXPECT_EQ(canonical_encoding(@encode(int)), "i");  // kept apart from q
}

// --- the rows ----------------------------------------------------------------

struct ChainRow {
    const char* cls;
    const char* chain;  // superclasses, nearest first
};

const ChainRow kChains[] = {
    {"CBManager", "NSObject"},
    {"CBCentralManager", "CBManager NSObject"},
    {"CBPeer", "NSObject"},
    {"CBPeripheral", "CBPeer NSObject"},
    {"CBAttribute", "NSObject"},
    {"CBService", "CBAttribute NSObject"},
    {"CBCharacteristic", "CBAttribute NSObject"},
    {"CBUUID", "NSObject"},
};

enum class Side { instance, cls };

struct MethodRow {
    const char* cls;
    Side side;
    const char* selector;
    const char* encoding;
};

constexpr Side I = Side::instance;
constexpr Side C = Side::cls;

// Every method the metadata gives the classes the backend uses.
const MethodRow kMethods[] = {
    {"CBManager", I, "state", "q@:"},
    {"CBManager", I, "authorization", "q@:"},
    {"CBManager", C, "authorization", "q@:"},
    {"CBCentralManager", I, "delegate", "@@:"},
    {"CBCentralManager", I, "setDelegate:", "v@:@"},
    {"CBCentralManager", I, "isScanning", "B@:"},
    {"CBCentralManager", C, "supportsFeatures:", "B@:Q"},
    {"CBCentralManager", I, "init", "@@:"},
    {"CBCentralManager", C, "new", "@@:"},
    {"CBCentralManager", I, "initWithDelegate:queue:", "@@:@@"},
    {"CBCentralManager", I, "initWithDelegate:queue:options:", "@@:@@@"},
    {"CBCentralManager", I, "retrievePeripheralsWithIdentifiers:", "@@:@"},
    {"CBCentralManager", I, "retrieveConnectedPeripheralsWithServices:", "@@:@"},
    {"CBCentralManager", I, "scanForPeripheralsWithServices:options:", "v@:@@"},
    {"CBCentralManager", I, "stopScan", "v@:"},
    {"CBCentralManager", I, "connectPeripheral:options:", "v@:@@"},
    {"CBCentralManager", I, "cancelPeripheralConnection:", "v@:@"},
    {"CBCentralManager", I, "registerForConnectionEventsWithOptions:", "v@:@"},
    {"CBPeer", I, "identifier", "@@:"},
    {"CBPeripheral", I, "delegate", "@@:"},
    {"CBPeripheral", I, "setDelegate:", "v@:@"},
    {"CBPeripheral", I, "name", "@@:"},
    {"CBPeripheral", I, "RSSI", "@@:"},
    {"CBPeripheral", I, "state", "q@:"},
    {"CBPeripheral", I, "services", "@@:"},
    {"CBPeripheral", I, "canSendWriteWithoutResponse", "B@:"},
    {"CBPeripheral", I, "ancsAuthorized", "B@:"},
    {"CBPeripheral", I, "readRSSI", "v@:"},
    {"CBPeripheral", I, "discoverServices:", "v@:@"},
    {"CBPeripheral", I, "discoverIncludedServices:forService:", "v@:@@"},
    {"CBPeripheral", I, "discoverCharacteristics:forService:", "v@:@@"},
    {"CBPeripheral", I, "readValueForCharacteristic:", "v@:@"},
    {"CBPeripheral", I, "maximumWriteValueLengthForType:", "Q@:q"},
    {"CBPeripheral", I, "writeValue:forCharacteristic:type:", "v@:@@q"},
    {"CBPeripheral", I, "setNotifyValue:forCharacteristic:", "v@:B@"},
    {"CBPeripheral", I, "discoverDescriptorsForCharacteristic:", "v@:@"},
    {"CBPeripheral", I, "readValueForDescriptor:", "v@:@"},
    {"CBPeripheral", I, "writeValue:forDescriptor:", "v@:@@"},
    {"CBPeripheral", I, "openL2CAPChannel:", "v@:S"},
    {"CBAttribute", I, "UUID", "@@:"},
    {"CBService", I, "peripheral", "@@:"},
    {"CBService", I, "isPrimary", "B@:"},
    {"CBService", I, "includedServices", "@@:"},
    {"CBService", I, "characteristics", "@@:"},
    {"CBCharacteristic", I, "service", "@@:"},
    {"CBCharacteristic", I, "properties", "Q@:"},
    {"CBCharacteristic", I, "value", "@@:"},
    {"CBCharacteristic", I, "descriptors", "@@:"},
    {"CBCharacteristic", I, "isBroadcasted", "B@:"},
    {"CBCharacteristic", I, "isNotifying", "B@:"},
    {"CBUUID", I, "data", "@@:"},
    {"CBUUID", I, "UUIDString", "@@:"},
    {"CBUUID", C, "UUIDWithString:", "@@:@"},
    {"CBUUID", C, "UUIDWithData:", "@@:@"},
    {"CBUUID", C, "UUIDWithCFUUID:", "@@:^{__CFUUID=}"},
    {"CBUUID", C, "UUIDWithNSUUID:", "@@:@"},
    {"CBUUID", I, "init", "@@:"},
    {"CBUUID", C, "new", "@@:"},
};

struct DelegateRow {
    const char* protocol;
    const char* selector;
    const char* encoding;
    bool required;
};

// Every method of the two delegate protocols.
const DelegateRow kDelegateMethods[] = {
    {"CBCentralManagerDelegate", "centralManagerDidUpdateState:", "v@:@", true},
    {"CBCentralManagerDelegate", "centralManager:willRestoreState:", "v@:@@", false},
    {"CBCentralManagerDelegate",
     "centralManager:didDiscoverPeripheral:advertisementData:RSSI:", "v@:@@@@", false},
    {"CBCentralManagerDelegate", "centralManager:didConnectPeripheral:", "v@:@@", false},
    {"CBCentralManagerDelegate", "centralManager:didFailToConnectPeripheral:error:", "v@:@@@",
     false},
    {"CBCentralManagerDelegate", "centralManager:didDisconnectPeripheral:error:", "v@:@@@", false},
    {"CBCentralManagerDelegate",
     "centralManager:didDisconnectPeripheral:timestamp:isReconnecting:error:", "v@:@@dB@", false},
    {"CBCentralManagerDelegate", "centralManager:connectionEventDidOccur:forPeripheral:", "v@:@q@",
     false},
    {"CBCentralManagerDelegate", "centralManager:didUpdateANCSAuthorizationForPeripheral:", "v@:@@",
     false},
    {"CBPeripheralDelegate", "peripheralDidUpdateName:", "v@:@", false},
    {"CBPeripheralDelegate", "peripheral:didModifyServices:", "v@:@@", false},
    {"CBPeripheralDelegate", "peripheralDidUpdateRSSI:error:", "v@:@@", false},
    {"CBPeripheralDelegate", "peripheral:didReadRSSI:error:", "v@:@@@", false},
    {"CBPeripheralDelegate", "peripheral:didDiscoverServices:", "v@:@@", false},
    {"CBPeripheralDelegate", "peripheral:didDiscoverIncludedServicesForService:error:", "v@:@@@",
     false},
    {"CBPeripheralDelegate", "peripheral:didDiscoverCharacteristicsForService:error:", "v@:@@@",
     false},
    {"CBPeripheralDelegate", "peripheral:didUpdateValueForCharacteristic:error:", "v@:@@@", false},
    {"CBPeripheralDelegate", "peripheral:didWriteValueForCharacteristic:error:", "v@:@@@", false},
    {"CBPeripheralDelegate",
     "peripheral:didUpdateNotificationStateForCharacteristic:error:", "v@:@@@", false},
    {"CBPeripheralDelegate", "peripheral:didDiscoverDescriptorsForCharacteristic:error:", "v@:@@@",
     false},
    {"CBPeripheralDelegate", "peripheral:didUpdateValueForDescriptor:error:", "v@:@@@", false},
    {"CBPeripheralDelegate", "peripheral:didWriteValueForDescriptor:error:", "v@:@@@", false},
    {"CBPeripheralDelegate", "peripheralIsReadyToSendWriteWithoutResponse:", "v@:@", false},
    {"CBPeripheralDelegate", "peripheral:didOpenL2CAPChannel:error:", "v@:@@@", false},
};

// --- reading the runtime ---------------------------------------------------------

std::string chain_of(Class cls) {
    std::string chain;
    for (Class super = class_getSuperclass(cls); super != Nil; super = class_getSuperclass(super)) {
        if (!chain.empty()) chain += ' ';
        chain += class_getName(super);
    }
    return chain;
}

// The methods a class defines itself (not inherited), without asking the
// class anything: looking a method up can send +resolveInstanceMethod:.
std::vector<Method> own_methods(Class cls, Side side) {
    Class holder = side == Side::cls ? object_getClass(reinterpret_cast<id>(cls)) : cls;
    unsigned count = 0;
    Method* list = class_copyMethodList(holder, &count);
    std::vector<Method> methods(list, list + count);
    std::free(list);
    return methods;
}

const char* side_mark(Side side) {
    return side == Side::cls ? "+" : "-";
}

// The method a class defines or inherits, found in the classes' own lists.
Method find_method(Class cls, Side side, const char* selector) {
    for (; cls != Nil; cls = class_getSuperclass(cls)) {
        for (Method method : own_methods(cls, side)) {
            if (std::strcmp(sel_getName(method_getName(method)), selector) == 0) return method;
        }
    }
    return nullptr;
}

const MethodRow* method_row(const char* cls, Side side, const char* selector) {
    for (const MethodRow& row : kMethods) {
        if (row.side == side && std::strcmp(row.cls, cls) == 0 &&
            std::strcmp(row.selector, selector) == 0) {
            return &row;
        }
    }
    return nullptr;
}

const DelegateRow* delegate_row(const char* selector) {
    for (const DelegateRow& row : kDelegateMethods) {
        if (std::strcmp(row.selector, selector) == 0) return &row;
    }
    return nullptr;
}

bool is_row_class(const char* name) {
    for (const ChainRow& row : kChains) {
        if (std::strcmp(row.cls, name) == 0) return true;
    }
    return false;
}

// The metadata's row for a method a class defines: the class's own row, else
// the row of the nearest metadata superclass it overrides.
const MethodRow* row_for(Class cls, Side side, const char* selector) {
    for (; cls != Nil; cls = class_getSuperclass(cls)) {
        if (!is_row_class(class_getName(cls))) continue;
        if (const MethodRow* row = method_row(class_getName(cls), side, selector)) return row;
    }
    return nullptr;
}

// --- the simulated classes ---------------------------------------------------------

TEST(CoreBluetoothApi, EveryClassHasTheMetadatasSuperclassChain) {
    // Named here, so api.h must declare each and the simulation's each is linked.
    const Class declared[] = {[CBManager class],        [CBCentralManager class],
                              [CBPeer class],           [CBPeripheral class],
                              [CBAttribute class],      [CBService class],
                              [CBCharacteristic class], [CBUUID class]};
    ASSERT_EQ(std::size(declared), std::size(kChains));
    for (std::size_t i = 0; i < std::size(kChains); ++i) {
        const ChainRow& row = kChains[i];
        Class cls = objc_getClass(row.cls);
        ASSERT_NE(cls, Nil) << row.cls;
        EXPECT_EQ(cls, declared[i]) << row.cls;
        EXPECT_EQ(chain_of(cls), row.chain) << row.cls;
    }
}

TEST(CoreBluetoothApi, EveryMethodOfAMetadataSelectorHasTheMetadatasEncoding) {
    int compared = 0;
    for (const ChainRow& chain : kChains) {
        Class cls = objc_getClass(chain.cls);
        ASSERT_NE(cls, Nil) << chain.cls;
        for (Side side : {Side::instance, Side::cls}) {
            for (Method method : own_methods(cls, side)) {
                const char* selector = sel_getName(method_getName(method));
                const MethodRow* row = row_for(cls, side, selector);
                if (row == nullptr) continue;  // the simulation's own
                ++compared;
                EXPECT_EQ(canonical_encoding(method_getTypeEncoding(method)), row->encoding)
                    << side_mark(side) << "[" << chain.cls << " " << selector << "], declared "
                    << method_getTypeEncoding(method) << ", metadata " << row->encoding;
            }
        }
    }
    EXPECT_GT(compared, 10);
}

// --- the delegate ------------------------------------------------------------------

// Every selector of both delegate protocols starts so.
bool looks_like_delegate_method(const char* selector) {
    return std::strncmp(selector, "central", 7) == 0 ||
           std::strncmp(selector, "peripheral", 10) == 0;
}

TEST(CoreBluetoothApi, EveryDelegateMethodOfTheBackendIsTheMetadatas) {
    Class delegate = objc_getClass(GUSTWICK_CB_DELEGATE_CLASS);
    ASSERT_NE(delegate, Nil) << GUSTWICK_CB_DELEGATE_CLASS;
    std::set<std::string> implemented;
    for (Side side : {Side::instance, Side::cls}) {
        for (Method method : own_methods(delegate, side)) {
            const char* selector = sel_getName(method_getName(method));
            if (!looks_like_delegate_method(selector)) continue;
            implemented.insert(selector);
            const DelegateRow* row = delegate_row(selector);
            if (side == Side::cls || row == nullptr) {
                ADD_FAILURE() << side_mark(side) << "[" << GUSTWICK_CB_DELEGATE_CLASS << " "
                              << selector
                              << "] is no delegate method: CoreBluetooth will never call it";
                continue;
            }
            EXPECT_EQ(canonical_encoding(method_getTypeEncoding(method)), row->encoding)
                << selector << ", declared " << method_getTypeEncoding(method) << ", metadata "
                << row->encoding;
        }
    }
    for (const DelegateRow& row : kDelegateMethods) {
        if (row.required) EXPECT_EQ(implemented.count(row.selector), 1U) << row.selector;
    }
    // The cycle needs these; a misspelling above also shows as one missing here.
    for (const char* needed :
         {"centralManager:didDiscoverPeripheral:advertisementData:RSSI:",
          "centralManager:didConnectPeripheral:",
          "centralManager:didFailToConnectPeripheral:error:",
          "centralManager:didDisconnectPeripheral:error:", "peripheral:didDiscoverServices:",
          "peripheral:didDiscoverCharacteristicsForService:error:",
          "peripheral:didUpdateValueForCharacteristic:error:",
          "peripheral:didUpdateNotificationStateForCharacteristic:error:",
          "peripheralIsReadyToSendWriteWithoutResponse:", "peripheral:didModifyServices:"}) {
        EXPECT_TRUE(implemented.count(needed) == 1) << "not implemented: " << needed;
    }
}

// The protocols as the runtime registered them. GCC's runtime records a
// protocol when a class adopts it, and only its required methods, so the
// optional ones are checked through the delegate's methods above.
TEST(CoreBluetoothApi, TheBackendsDelegateAdoptsBothProtocols) {
    Class delegate = objc_getClass(GUSTWICK_CB_DELEGATE_CLASS);
    ASSERT_NE(delegate, Nil);
    for (const char* name : {"CBCentralManagerDelegate", "CBPeripheralDelegate"}) {
        Protocol* protocol = objc_getProtocol(name);
        ASSERT_NE(protocol, nullptr) << name;
        EXPECT_TRUE(class_conformsToProtocol(delegate, protocol)) << name;
    }
}

TEST(CoreBluetoothApi, TheDeclaredProtocolsRequireWhatTheMetadataRequires) {
    for (const char* name : {"CBCentralManagerDelegate", "CBPeripheralDelegate"}) {
        Protocol* protocol = objc_getProtocol(name);
        ASSERT_NE(protocol, nullptr) << name;
        std::set<std::string> declared;
        unsigned count = 0;
        objc_method_description* list =
            protocol_copyMethodDescriptionList(protocol, YES, YES, &count);
        for (unsigned i = 0; i < count; ++i) {
            const char* selector = sel_getName(list[i].name);
            declared.insert(selector);
            const DelegateRow* row = delegate_row(selector);
            if (row == nullptr || std::strcmp(row->protocol, name) != 0) {
                ADD_FAILURE() << name << " requires " << selector << ", which its metadata lacks";
                continue;
            }
            EXPECT_TRUE(row->required)
                << name << " requires " << selector << ", optional in the metadata";
            EXPECT_EQ(canonical_encoding(list[i].types), row->encoding)
                << selector << ", declared " << list[i].types << ", metadata " << row->encoding;
        }
        std::free(list);
        for (const DelegateRow& row : kDelegateMethods) {
            if (row.required && std::strcmp(row.protocol, name) == 0) {
                EXPECT_EQ(declared.count(row.selector), 1U)
                    << name << " does not require " << row.selector;
            }
        }
    }
}

// What an ELF object file refers to: the selectors it sends, each with the
// type encoding the compiler took from the declaration at the call site, and
// the global symbols it imports. Clang's code for GCC's runtime keeps a
// module's selector references in `.objc_selector_list`, pairs of pointers
// (name, types), and names each selector's string `.objc_sel_name<name>`.
struct ObjectRefs {
    std::map<std::string, std::set<std::string>> sent;  // selector -> encodings
    std::set<std::string> imports;
};

class ElfObject {
public:
    explicit ElfObject(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        file_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (file_.size() < sizeof header_) return;
        std::memcpy(&header_, file_.data(), sizeof header_);
        valid_ =
            std::memcmp(header_.e_ident, ELFMAG, SELFMAG) == 0 &&
            header_.e_ident[EI_CLASS] == ELFCLASS64 &&
            header_.e_shoff + std::size_t{header_.e_shnum} * header_.e_shentsize <= file_.size();
    }

    void read(ObjectRefs& refs) const {
        if (!valid_) return;
        for (std::size_t i = 0; i < header_.e_shnum; ++i) {
            if (section(i).sh_type == SHT_SYMTAB) read_symbols(i, refs);
        }
    }

private:
    Elf64_Shdr section(std::size_t index) const {
        Elf64_Shdr shdr{};
        if (index < header_.e_shnum) {
            std::memcpy(&shdr, file_.data() + header_.e_shoff + index * header_.e_shentsize,
                        sizeof shdr);
        }
        return shdr;
    }

    template <class T>
    T entry(const Elf64_Shdr& table, std::size_t index) const {
        T value{};
        const std::size_t at = table.sh_offset + index * sizeof(T);
        if (at + sizeof(T) <= file_.size()) std::memcpy(&value, file_.data() + at, sizeof(T));
        return value;
    }

    std::string string_at(const Elf64_Shdr& holder, std::uint64_t offset) const {
        const std::size_t at = holder.sh_offset + offset;
        if (holder.sh_type == SHT_NOBITS || at >= file_.size()) return {};
        return std::string(file_.data() + at, strnlen(file_.data() + at, file_.size() - at));
    }

    void read_symbols(std::size_t symtab_index, ObjectRefs& refs) const {
        const Elf64_Shdr symtab = section(symtab_index);
        const Elf64_Shdr names = section(symtab.sh_link);
        const std::size_t count = symtab.sh_size / sizeof(Elf64_Sym);
        for (std::size_t i = 0; i < count; ++i) {
            const auto symbol = entry<Elf64_Sym>(symtab, i);
            const std::string name = string_at(names, symbol.st_name);
            if (name == ".objc_selector_list") {
                read_selector_list(symtab_index, symbol, refs);
            } else if (symbol.st_shndx == SHN_UNDEF && !name.empty()) {
                refs.imports.insert(name);
            }
        }
    }

    // The string a relocation of the selector list points at.
    std::string target(const Elf64_Shdr& symtab, const Elf64_Rela& rela) const {
        const auto symbol = entry<Elf64_Sym>(symtab, ELF64_R_SYM(rela.r_info));
        if (symbol.st_shndx == SHN_UNDEF || symbol.st_shndx >= SHN_LORESERVE) return {};
        return string_at(section(symbol.st_shndx),
                         symbol.st_value + static_cast<std::uint64_t>(rela.r_addend));
    }

    void read_selector_list(std::size_t symtab_index, const Elf64_Sym& list,
                            ObjectRefs& refs) const {
        const Elf64_Shdr symtab = section(symtab_index);
        std::map<std::uint64_t, std::pair<std::string, std::string>> entries;
        for (std::size_t i = 0; i < header_.e_shnum; ++i) {
            const Elf64_Shdr relocations = section(i);
            if (relocations.sh_type != SHT_RELA || relocations.sh_info != list.st_shndx ||
                relocations.sh_link != symtab_index) {
                continue;
            }
            for (std::size_t r = 0; r < relocations.sh_size / sizeof(Elf64_Rela); ++r) {
                const auto rela = entry<Elf64_Rela>(relocations, r);
                if (rela.r_offset < list.st_value || rela.r_offset >= list.st_value + list.st_size)
                    continue;
                const std::uint64_t at = rela.r_offset - list.st_value;
                auto& [name, types] = entries[at / 16];
                (at % 16 == 0 ? name : types) = target(symtab, rela);
            }
        }
        for (const auto& [index, selector] : entries) {
            if (selector.first.empty()) continue;
            auto& encodings = refs.sent[selector.first];
            if (!selector.second.empty()) encodings.insert(selector.second);
        }
    }

    std::string file_;
    Elf64_Ehdr header_{};
    bool valid_ = false;
};

const ObjectRefs& backend_refs() {
    static const ObjectRefs refs = [] {
        ObjectRefs all;
        std::ifstream list(GUSTWICK_CB_BACKEND_OBJECTS);
        for (std::string path; std::getline(list, path);) {
            if (!path.empty()) ElfObject(path).read(all);
        }
        return all;
    }();
    return refs;
}

// Every selector some class outside the metadata's classes defines:
// Foundation's and the backend's own.
std::set<std::string> selectors_outside_corebluetooth() {
    std::set<std::string> selectors;
    const int count = objc_getClassList(nullptr, 0);
    std::vector<Class> classes(static_cast<std::size_t>(count));
    objc_getClassList(classes.data(), count);
    for (Class cls : classes) {
        if (is_row_class(class_getName(cls))) continue;
        for (Side side : {Side::instance, Side::cls}) {
            for (Method method : own_methods(cls, side)) {
                selectors.insert(sel_getName(method_getName(method)));
            }
        }
    }
    return selectors;
}

bool defined_on_a_corebluetooth_class(const std::string& selector) {
    for (const ChainRow& row : kChains) {
        for (Side side : {Side::instance, Side::cls}) {
            for (Method method : own_methods(objc_getClass(row.cls), side)) {
                if (selector == sel_getName(method_getName(method))) return true;
            }
        }
    }
    return false;
}

TEST(CoreBluetoothApi, EverySelectorTheBackendSendsToCoreBluetoothIsTheMetadatas) {
    const auto& sent = backend_refs().sent;
    ASSERT_FALSE(sent.empty()) << "no selector references found in the files listed in "
                               << GUSTWICK_CB_BACKEND_OBJECTS;
    const std::set<std::string> elsewhere = selectors_outside_corebluetooth();
    Class root = objc_getClass("NSObject");
    int to_corebluetooth = 0;
    for (const auto& [selector, encodings] : sent) {
        std::set<std::string> metadata;
        for (const MethodRow& row : kMethods) {
            if (selector == row.selector) metadata.insert(row.encoding);
        }
        if (!metadata.empty()) {
            ++to_corebluetooth;
            // The call site's types, from the declaration the backend sees.
            for (const std::string& encoding : encodings) {
                EXPECT_TRUE(metadata.count(canonical_encoding(encoding.c_str())) == 1)
                    << "sends " << selector << " as declared " << encoding << ", metadata "
                    << *metadata.begin();
            }
            continue;
        }
        const bool inherited = find_method(root, Side::instance, selector.c_str()) != nullptr ||
                               find_method(root, Side::cls, selector.c_str()) != nullptr;
        EXPECT_TRUE(inherited || !defined_on_a_corebluetooth_class(selector))
            << "sends " << selector << ", which the metadata's classes lack";
        EXPECT_TRUE(elsewhere.count(selector) == 1 || inherited)
            << "sends " << selector << ", which no class defines";
    }
    EXPECT_GT(to_corebluetooth, 0);
}

// --- enumerations and constants ----------------------------------------------------------

struct EnumRow {
    const char* name;
    long long declared;
    long long metadata;
};

#define GUSTWICK_ENUM(name, value)                   \
    EnumRow {                                        \
#name, static_cast < long long>(name), value \
    }

TEST(CoreBluetoothApi, EveryEnumeratorHasTheMetadatasValue) {
    const EnumRow rows[] = {
        GUSTWICK_ENUM(CBManagerStateUnknown, 0),
        GUSTWICK_ENUM(CBManagerStateResetting, 1),
        GUSTWICK_ENUM(CBManagerStateUnsupported, 2),
        GUSTWICK_ENUM(CBManagerStateUnauthorized, 3),
        GUSTWICK_ENUM(CBManagerStatePoweredOff, 4),
        GUSTWICK_ENUM(CBManagerStatePoweredOn, 5),
        GUSTWICK_ENUM(CBPeripheralStateDisconnected, 0),
        GUSTWICK_ENUM(CBPeripheralStateConnecting, 1),
        GUSTWICK_ENUM(CBPeripheralStateConnected, 2),
        GUSTWICK_ENUM(CBPeripheralStateDisconnecting, 3),
        GUSTWICK_ENUM(CBCharacteristicWriteWithResponse, 0),
        GUSTWICK_ENUM(CBCharacteristicWriteWithoutResponse, 1),
        GUSTWICK_ENUM(CBCharacteristicPropertyBroadcast, 0x01),
        GUSTWICK_ENUM(CBCharacteristicPropertyRead, 0x02),
        GUSTWICK_ENUM(CBCharacteristicPropertyWriteWithoutResponse, 0x04),
        GUSTWICK_ENUM(CBCharacteristicPropertyWrite, 0x08),
        GUSTWICK_ENUM(CBCharacteristicPropertyNotify, 0x10),
        GUSTWICK_ENUM(CBCharacteristicPropertyIndicate, 0x20),
        GUSTWICK_ENUM(CBCharacteristicPropertyAuthenticatedSignedWrites, 0x40),
        GUSTWICK_ENUM(CBCharacteristicPropertyExtendedProperties, 0x80),
        GUSTWICK_ENUM(CBCharacteristicPropertyNotifyEncryptionRequired, 0x100),
        GUSTWICK_ENUM(CBCharacteristicPropertyIndicateEncryptionRequired, 0x200),
        GUSTWICK_ENUM(CBErrorUnknown, 0),
        GUSTWICK_ENUM(CBErrorInvalidParameters, 1),
        GUSTWICK_ENUM(CBErrorInvalidHandle, 2),
        GUSTWICK_ENUM(CBErrorNotConnected, 3),
        GUSTWICK_ENUM(CBErrorOutOfSpace, 4),
        GUSTWICK_ENUM(CBErrorOperationCancelled, 5),
        GUSTWICK_ENUM(CBErrorConnectionTimeout, 6),
        GUSTWICK_ENUM(CBErrorPeripheralDisconnected, 7),
        GUSTWICK_ENUM(CBErrorUUIDNotAllowed, 8),
        GUSTWICK_ENUM(CBErrorAlreadyAdvertising, 9),
        GUSTWICK_ENUM(CBErrorConnectionFailed, 10),
        GUSTWICK_ENUM(CBErrorConnectionLimitReached, 11),
        GUSTWICK_ENUM(CBErrorUnknownDevice, 12),
        GUSTWICK_ENUM(CBErrorOperationNotSupported, 13),
        GUSTWICK_ENUM(CBErrorPeerRemovedPairingInformation, 14),
        GUSTWICK_ENUM(CBErrorEncryptionTimedOut, 15),
        GUSTWICK_ENUM(CBErrorTooManyLEPairedDevices, 16),
        GUSTWICK_ENUM(CBErrorLeGattExceededBackgroundNotificationLimit, 17),
        GUSTWICK_ENUM(CBErrorLeGattNearBackgroundNotificationLimit, 18),
        GUSTWICK_ENUM(CBATTErrorSuccess, 0x00),
        GUSTWICK_ENUM(CBATTErrorInvalidHandle, 0x01),
        GUSTWICK_ENUM(CBATTErrorReadNotPermitted, 0x02),
        GUSTWICK_ENUM(CBATTErrorWriteNotPermitted, 0x03),
        GUSTWICK_ENUM(CBATTErrorInvalidPdu, 0x04),
        GUSTWICK_ENUM(CBATTErrorInsufficientAuthentication, 0x05),
        GUSTWICK_ENUM(CBATTErrorRequestNotSupported, 0x06),
        GUSTWICK_ENUM(CBATTErrorInvalidOffset, 0x07),
        GUSTWICK_ENUM(CBATTErrorInsufficientAuthorization, 0x08),
        GUSTWICK_ENUM(CBATTErrorPrepareQueueFull, 0x09),
        GUSTWICK_ENUM(CBATTErrorAttributeNotFound, 0x0A),
        GUSTWICK_ENUM(CBATTErrorAttributeNotLong, 0x0B),
        GUSTWICK_ENUM(CBATTErrorInsufficientEncryptionKeySize, 0x0C),
        GUSTWICK_ENUM(CBATTErrorInvalidAttributeValueLength, 0x0D),
        GUSTWICK_ENUM(CBATTErrorUnlikelyError, 0x0E),
        GUSTWICK_ENUM(CBATTErrorInsufficientEncryption, 0x0F),
        GUSTWICK_ENUM(CBATTErrorUnsupportedGroupType, 0x10),
        GUSTWICK_ENUM(CBATTErrorInsufficientResources, 0x11),
    };
    for (const EnumRow& row : rows) EXPECT_EQ(row.declared, row.metadata) << row.name;
}

struct TypeRow {
    const char* name;
    std::string declared;
    const char* metadata;
};

#define GUSTWICK_TYPE(name, metadata)                      \
    TypeRow {                                              \
#name, canonical_encoding(@encode(name)), metadata \
    }

TEST(CoreBluetoothApi, EveryEnumerationHasTheMetadatasWidth) {
    const TypeRow rows[] = {
        GUSTWICK_TYPE(CBManagerState, "q"),
        GUSTWICK_TYPE(CBPeripheralState, "q"),
        GUSTWICK_TYPE(CBCharacteristicWriteType, "q"),
        GUSTWICK_TYPE(CBCharacteristicProperties, "Q"),
        GUSTWICK_TYPE(CBError, "q"),
        GUSTWICK_TYPE(CBATTError, "q"),
    };
    for (const TypeRow& row : rows) EXPECT_EQ(row.declared, row.metadata) << row.name;
}

// Every string constant of the metadata's CBAdvertisementData.rs,
// CBCentralManagerConstants.rs and CBError.rs (`pub static ...: &'static
// NSString`).
const char* const kConstants[] = {
    "CBAdvertisementDataLocalNameKey",
    "CBAdvertisementDataTxPowerLevelKey",
    "CBAdvertisementDataServiceUUIDsKey",
    "CBAdvertisementDataServiceDataKey",
    "CBAdvertisementDataManufacturerDataKey",
    "CBAdvertisementDataOverflowServiceUUIDsKey",
    "CBAdvertisementDataIsConnectable",
    "CBAdvertisementDataSolicitedServiceUUIDsKey",
    "CBCentralManagerOptionShowPowerAlertKey",
    "CBCentralManagerOptionRestoreIdentifierKey",
    "CBCentralManagerOptionDeviceAccessForMedia",
    "CBCentralManagerScanOptionAllowDuplicatesKey",
    "CBCentralManagerScanOptionSolicitedServiceUUIDsKey",
    "CBConnectPeripheralOptionNotifyOnConnectionKey",
    "CBConnectPeripheralOptionNotifyOnDisconnectionKey",
    "CBConnectPeripheralOptionNotifyOnNotificationKey",
    "CBConnectPeripheralOptionStartDelayKey",
    "CBConnectPeripheralOptionEnableTransportBridgingKey",
    "CBConnectPeripheralOptionRequiresANCS",
    "CBCentralManagerRestoredStatePeripheralsKey",
    "CBCentralManagerRestoredStateScanServicesKey",
    "CBCentralManagerRestoredStateScanOptionsKey",
    "CBConnectionEventMatchingOptionServiceUUIDs",
    "CBConnectionEventMatchingOptionPeripheralUUIDs",
    "CBConnectPeripheralOptionEnableAutoReconnect",
    "CBErrorDomain",
    "CBATTErrorDomain",
};

bool is_constant_row(const std::string& name) {
    for (const char* row : kConstants) {
        if (name == row) return true;
    }
    return false;
}

#define GUSTWICK_CONSTANT(name)                                  \
    std::pair<const char*, bool> {                               \
#name, std::is_same_v < decltype(name), NSString* const> \
    }

TEST(CoreBluetoothApi, EveryConstantTheBackendUsesIsTheMetadatas) {
    // The backend's objects name the framework's constants they read.
    const std::set<std::string>& used = backend_refs().imports;
    ASSERT_FALSE(used.empty());
    int constants = 0;
    for (const std::string& name : used) {
        if (name.compare(0, 2, "CB") != 0) continue;
        ++constants;
        EXPECT_TRUE(is_constant_row(name)) << "uses " << name << ", which the metadata lacks";
    }
    EXPECT_GT(constants, 0);
    // And api.h declares them with the metadata's type.
    for (const auto& [name, is_string] :
         {GUSTWICK_CONSTANT(CBAdvertisementDataLocalNameKey),
          GUSTWICK_CONSTANT(CBCentralManagerScanOptionAllowDuplicatesKey),
          GUSTWICK_CONSTANT(CBErrorDomain), GUSTWICK_CONSTANT(CBATTErrorDomain)}) {
        EXPECT_TRUE(is_constant_row(name)) << name;
        EXPECT_TRUE(is_string) << name << " is no NSString* const";
    }
}

}  // namespace
