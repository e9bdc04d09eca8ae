// D-Bus values as C++ types, and how each is written to and read from an
// sd-bus message.
//
//   bool, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t,
//   std::uint32_t, std::int64_t, std::uint64_t, double, std::string,
//   ObjectPath, Signature, std::vector<T>, std::map<K, V>, std::tuple<T...>
//   (a struct), and Variant (any value with its type).
//
// A read of the wrong type, or past the end of a body, throws Error
// (org.freedesktop.DBus.Error.InvalidArgs): what a peer sends can always be
// refused, never crash the reader. Arrays of bytes are written and read in
// one piece.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "gustwick/platform/dbus/error.h"

namespace gustwick::platform::dbus {

// A type of its own, so that overloads and Codec choose "o" and not "s" for the same text. The
// text is not checked here for being a well-formed path.
struct ObjectPath : std::string {
    using std::string::string;
    // Inherited constructors do not cover building from a std::string, because a base class's copy
    // and move constructors are not inherited.
    explicit ObjectPath(std::string path) : std::string(std::move(path)) {}
};

// Kept apart from std::string for the same reason as ObjectPath; its wire type is "g".
struct Signature : std::string {
    using std::string::string;
    explicit Signature(std::string signature) : std::string(std::move(signature)) {}
};

// Variant holds a Node by value, so Node has to be complete first and can refer to Variant only
// through a pointer.
class Variant;

// A value of any type, its type held apart (in the signature that goes with
// it): what a Variant carries. Containers hold their elements in order; a
// dict entry and a struct are containers too.
struct Node {
    using Children = std::vector<Node>;
    // Each fixed-size type has an alternative of its own, so a lookup never converts between
    // widths. ObjectPath and Signature have none and are stored as std::string. A
    // default-constructed Node holds false, the first alternative.
    std::variant<bool, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t, std::uint32_t,
                 std::int64_t, std::uint64_t, double, std::string, Children,
                 std::shared_ptr<const Variant>>
        data;
};
// Same value, element by element (variants by their content).
bool operator==(const Node& a, const Node& b);

namespace detail {

// A body that does not have the expected shape.
[[noreturn]] void malformed(const char* what);
// sd-bus's result for a read that must find something (0: the body ended).
void read_present(int result);
// Throws through checked() when an sd-bus write returns a negative result; other results are
// ignored.
void write_checked(int result);
// Whether the container entered last has another element to read.
bool read_more(sd_bus_message* m);
// Leaves the container entered last; throws Error when sd-bus refuses, as it does while members
// are still unread.
void exit_container(sd_bus_message* m);

// Declared but not defined for other types, which is how Codec tells the basic types from the
// rest.
template <typename T>
struct BasicType;
// `Wire` is the C++ type whose address is handed to sd-bus, which can differ from the type callers
// use.
#define GUSTWICK_DBUS_BASIC(CppType, Code, Wire) \
    template <>                                  \
    struct BasicType<CppType> {                  \
        static constexpr char code = Code;       \
        using wire = Wire;                       \
    };
// sd-bus reads and writes a boolean through an int. Passing the address of a bool would let it
// touch bytes beyond the object.
GUSTWICK_DBUS_BASIC(bool, SD_BUS_TYPE_BOOLEAN, int)
GUSTWICK_DBUS_BASIC(std::uint8_t, SD_BUS_TYPE_BYTE, std::uint8_t)
GUSTWICK_DBUS_BASIC(std::int16_t, SD_BUS_TYPE_INT16, std::int16_t)
GUSTWICK_DBUS_BASIC(std::uint16_t, SD_BUS_TYPE_UINT16, std::uint16_t)
GUSTWICK_DBUS_BASIC(std::int32_t, SD_BUS_TYPE_INT32, std::int32_t)
GUSTWICK_DBUS_BASIC(std::uint32_t, SD_BUS_TYPE_UINT32, std::uint32_t)
GUSTWICK_DBUS_BASIC(std::int64_t, SD_BUS_TYPE_INT64, std::int64_t)
GUSTWICK_DBUS_BASIC(std::uint64_t, SD_BUS_TYPE_UINT64, std::uint64_t)
GUSTWICK_DBUS_BASIC(double, SD_BUS_TYPE_DOUBLE, double)
#undef GUSTWICK_DBUS_BASIC

}  // namespace detail

// Codec<T>: signature(), write(message, value), read(message, value),
// to_node(value) and from_node(node, value) (false when the node does not
// hold a T).
template <typename T, typename Enable = void>
struct Codec;

// Applies when BasicType<T> is defined. For other types naming `code` is a substitution failure,
// which removes this version without a compile error and leaves the choice to the specializations
// below.
template <typename T>
struct Codec<T, std::void_t<decltype(detail::BasicType<T>::code)>> {
    static std::string signature() { return std::string(1, detail::BasicType<T>::code); }
    static void write(sd_bus_message* m, const T& value) {
        const typename detail::BasicType<T>::wire wire = value;
        detail::write_checked(sd_bus_message_append_basic(m, detail::BasicType<T>::code, &wire));
    }
    // `value` is assigned after the read has succeeded, so it keeps its old content when
    // read_present() throws.
    static void read(sd_bus_message* m, T& value) {
        typename detail::BasicType<T>::wire wire{};
        detail::read_present(sd_bus_message_read_basic(m, detail::BasicType<T>::code, &wire));
        value = static_cast<T>(wire);
    }
    static Node to_node(const T& value) { return Node{value}; }
    static bool from_node(const Node& node, T& value) {
        // Looks for exactly T: a node holding a uint16 is not accepted as a uint32, although the
        // value would fit.
        const T* held = std::get_if<T>(&node.data);
        if (held == nullptr) return false;
        value = *held;
        return true;
    }
};

// Shared by the three text types, which differ only in their type code.
template <typename Text, char code>
struct TextCodec {
    static std::string signature() { return std::string(1, code); }
    static void write(sd_bus_message* m, const Text& value) {
        detail::write_checked(sd_bus_message_append_basic(m, code, value.c_str()));
    }
    static void read(sd_bus_message* m, Text& value) {
        const char* text = nullptr;
        detail::read_present(sd_bus_message_read_basic(m, code, &text));
        // The pointer sd-bus returns belongs to the message, so the text is copied out of it.
        value.assign(text != nullptr ? text : "");
    }
    // Slices the value down to a plain std::string, the one text alternative Node has. The caller
    // must keep the signature if "o" or "g" is to be told from "s" later.
    static Node to_node(const Text& value) { return Node{std::string(value)}; }
    static bool from_node(const Node& node, Text& value) {
        const std::string* held = std::get_if<std::string>(&node.data);
        if (held == nullptr) return false;
        value.assign(*held);
        return true;
    }
};
template <>
struct Codec<std::string> : TextCodec<std::string, SD_BUS_TYPE_STRING> {};
template <>
struct Codec<ObjectPath> : TextCodec<ObjectPath, SD_BUS_TYPE_OBJECT_PATH> {};
template <>
struct Codec<Signature> : TextCodec<Signature, SD_BUS_TYPE_SIGNATURE> {};

template <typename Element>
struct Codec<std::vector<Element>> {
    // Builds the type from the inside out: a vector of vectors of std::string gives "a" + "as",
    // which is "aas".
    static std::string signature() { return "a" + Codec<Element>::signature(); }
    static void write(sd_bus_message* m, const std::vector<Element>& values) {
        // Decided at compile time: bytes go out as one block, and other elements are written one
        // at a time inside an open container.
        if constexpr (std::is_same_v<Element, std::uint8_t>) {
            detail::write_checked(
                sd_bus_message_append_array(m, SD_BUS_TYPE_BYTE, values.data(), values.size()));
        } else {
            const std::string inner = Codec<Element>::signature();
            detail::write_checked(
                sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, inner.c_str()));
            for (const Element& value : values) Codec<Element>::write(m, value);
            detail::write_checked(sd_bus_message_close_container(m));
        }
    }
    // The old content is dropped first. If a later element is malformed, the exception leaves
    // `values` with the elements read so far, except for bytes, which arrive all together.
    static void read(sd_bus_message* m, std::vector<Element>& values) {
        values.clear();
        if constexpr (std::is_same_v<Element, std::uint8_t>) {
            const void* bytes = nullptr;
            std::size_t size = 0;
            detail::read_present(sd_bus_message_read_array(m, SD_BUS_TYPE_BYTE, &bytes, &size));
            const auto* first = static_cast<const std::uint8_t*>(bytes);
            // `bytes` points into the message, so the block is copied to outlive it.
            values.assign(first, first + size);
        } else {
            const std::string inner = Codec<Element>::signature();
            detail::read_present(
                sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, inner.c_str()));
            while (detail::read_more(m)) {
                // A fresh element each time round, since the previous one has been moved from.
                Element value{};
                Codec<Element>::read(m, value);
                values.push_back(std::move(value));
            }
            detail::exit_container(m);
        }
    }
    static Node to_node(const std::vector<Element>& values) {
        Node::Children children;
        children.reserve(values.size());
        for (const Element& value : values) children.push_back(Codec<Element>::to_node(value));
        return Node{std::move(children)};
    }
    // On false, `values` may already be cleared or partly filled, so a caller must not use it.
    // Variant::as() drops its local value in that case.
    static bool from_node(const Node& node, std::vector<Element>& values) {
        const auto* children = std::get_if<Node::Children>(&node.data);
        if (children == nullptr) return false;
        values.clear();
        values.reserve(children->size());
        for (const Node& child : *children) {
            Element value{};
            if (!Codec<Element>::from_node(child, value)) return false;
            values.push_back(std::move(value));
        }
        return true;
    }
};

// Travels as an array of dict entries. Compare is a parameter so that maps with another ordering
// are covered too.
template <typename Key, typename Value, typename Compare>
struct Codec<std::map<Key, Value, Compare>> {
    // The entry type without its braces, because a dict entry is opened by its contents and the
    // array around it by the braced form. For std::map<std::string, Variant> these are "sv" and
    // "{sv}", and the whole signature is "a{sv}".
    static std::string entry_signature() {
        return Codec<Key>::signature() + Codec<Value>::signature();
    }
    static std::string signature() { return "a{" + entry_signature() + "}"; }
    static void write(sd_bus_message* m, const std::map<Key, Value, Compare>& values) {
        const std::string entry = entry_signature();
        const std::string inner = "{" + entry + "}";
        detail::write_checked(sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, inner.c_str()));
        for (const auto& [key, value] : values) {
            detail::write_checked(
                sd_bus_message_open_container(m, SD_BUS_TYPE_DICT_ENTRY, entry.c_str()));
            // The key must come before the value, in the order that the entry type names them.
            Codec<Key>::write(m, key);
            Codec<Value>::write(m, value);
            detail::write_checked(sd_bus_message_close_container(m));
        }
        detail::write_checked(sd_bus_message_close_container(m));
    }
    static void read(sd_bus_message* m, std::map<Key, Value, Compare>& values) {
        values.clear();
        const std::string entry = entry_signature();
        const std::string inner = "{" + entry + "}";
        detail::read_present(sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, inner.c_str()));
        while (detail::read_more(m)) {
            detail::read_present(
                sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, entry.c_str()));
            Key key{};
            Value value{};
            Codec<Key>::read(m, key);
            Codec<Value>::read(m, value);
            detail::exit_container(m);
            // A message may repeat a key, and then the last value wins.
            values.insert_or_assign(std::move(key), std::move(value));
        }
        detail::exit_container(m);
    }
    // Each entry becomes a container of two nodes, key then value, the same shape read_node()
    // builds for a dict entry. from_node() can therefore take maps from either source.
    static Node to_node(const std::map<Key, Value, Compare>& values) {
        Node::Children entries;
        entries.reserve(values.size());
        for (const auto& [key, value] : values) {
            entries.push_back(
                Node{Node::Children{Codec<Key>::to_node(key), Codec<Value>::to_node(value)}});
        }
        return Node{std::move(entries)};
    }
    static bool from_node(const Node& node, std::map<Key, Value, Compare>& values) {
        const auto* entries = std::get_if<Node::Children>(&node.data);
        if (entries == nullptr) return false;
        values.clear();
        for (const Node& entry : *entries) {
            const auto* pair = std::get_if<Node::Children>(&entry.data);
            // Checked before indexing: an entry without exactly two children is not a key and
            // value.
            if (pair == nullptr || pair->size() != 2) return false;
            Key key{};
            Value value{};
            if (!Codec<Key>::from_node((*pair)[0], key) ||
                !Codec<Value>::from_node((*pair)[1], value)) {
                return false;
            }
            values.insert_or_assign(std::move(key), std::move(value));
        }
        return true;
    }
};

// Maps a tuple to a D-Bus struct, member by member in declaration order.
template <typename... Members>
struct Codec<std::tuple<Members...>> {
    // The empty string starts the fold, so that the parts are joined as strings. A tuple of
    // std::uint16_t and std::string gives "qs" here and "(qs)" as the signature.
    static std::string contents() { return (std::string() + ... + Codec<Members>::signature()); }
    static std::string signature() { return "(" + contents() + ")"; }
    static void write(sd_bus_message* m, const std::tuple<Members...>& value) {
        const std::string inner = contents();
        detail::write_checked(sd_bus_message_open_container(m, SD_BUS_TYPE_STRUCT, inner.c_str()));
        // A fold over the comma runs from left to right, which the wire needs: the members must be
        // written in the order of `inner`.
        std::apply([m](const Members&... members) { (Codec<Members>::write(m, members), ...); },
                   value);
        detail::write_checked(sd_bus_message_close_container(m));
    }
    static void read(sd_bus_message* m, std::tuple<Members...>& value) {
        const std::string inner = contents();
        detail::read_present(sd_bus_message_enter_container(m, SD_BUS_TYPE_STRUCT, inner.c_str()));
        // The members are read straight into `value`, so a throw halfway leaves the earlier ones
        // already replaced.
        std::apply([m](Members&... members) { (Codec<Members>::read(m, members), ...); }, value);
        detail::exit_container(m);
    }
    static Node to_node(const std::tuple<Members...>& value) {
        return Node{std::apply(
            [](const Members&... members) {
                return Node::Children{Codec<Members>::to_node(members)...};
            },
            value)};
    }
    static bool from_node(const Node& node, std::tuple<Members...>& value) {
        const auto* children = std::get_if<Node::Children>(&node.data);
        // The count must match before from_children() indexes the vector, which does no bounds
        // check of its own.
        if (children == nullptr || children->size() != sizeof...(Members)) return false;
        return from_children(*children, value, std::index_sequence_for<Members...>());
    }

private:
    // The index pack pairs each member type with its child and its tuple element. The && fold
    // stops at the first member that does not fit, with the ones before it already assigned.
    template <std::size_t... index>
    static bool from_children(const Node::Children& children, std::tuple<Members...>& value,
                              std::index_sequence<index...>) {
        return (Codec<Members>::from_node(children[index], std::get<index>(value)) && ...);
    }
};

// A value together with its type, as a D-Bus variant carries it. Empty
// (signature "") only when default-constructed.
class Variant {
public:
    Variant() = default;
    // The signature comes from T and not from the content, so an empty vector of std::string still
    // has the type "as". Variant itself is excluded to leave copying to the copy constructor.
    template <typename T, typename = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Variant>>>
    explicit Variant(const T& value)
        : signature_(Codec<T>::signature()), node_(Codec<T>::to_node(value)) {}
    // Lets a string literal become an "s" value; `text` must not be null.
    explicit Variant(const char* text) : Variant(std::string(text)) {}
    // The two parts are not compared here. If they disagree, write_to() throws and as() gives
    // nothing.
    Variant(std::string signature, Node node)
        : signature_(std::move(signature)), node_(std::move(node)) {}

    // A variant that holds `inner` itself ("v" inside "v"); the template
    // constructor copies a Variant rather than nesting it.
    static Variant nesting(const Variant& inner);

    bool empty() const { return signature_.empty(); }
    // The type of the value held, e.g. "s", "ay", "a{sv}".
    const std::string& signature() const { return signature_; }
    const Node& node() const { return node_; }

    template <typename T>
    bool holds() const {
        // The signature decides and not the node, because "s", "o" and "g" share one alternative:
        // an object path is not held as a std::string.
        return signature_ == Codec<T>::signature();
    }
    // The value as a T; absent when it holds another type.
    template <typename T>
    std::optional<T> as() const {
        if (!holds<T>()) return std::nullopt;
        T value{};
        // Can still fail after holds() agrees, when the variant was built from a signature and a
        // node that do not fit each other.
        if (!Codec<T>::from_node(node_, value)) return std::nullopt;
        return value;
    }
    // The value as a T; Error (InvalidArgs) when it holds another type.
    template <typename T>
    T get() const {
        std::optional<T> value = as<T>();
        if (!value) detail::malformed("variant holds another type");
        // Moves the content out of the local optional, which would otherwise be copied.
        return std::move(*value);
    }

    // Reads the variant that comes next in `m` / writes it.
    static Variant read_from(sd_bus_message* m);
    void write_to(sd_bus_message* m) const;

    // A friend because it compares the private signature and node directly; defined in value.cpp
    // with the recursive node comparison.
    friend bool operator==(const Variant& a, const Variant& b);

private:
    std::string signature_;
    Node node_;
};

// Lets Variant stand wherever a Codec is looked up, such as the value type of a map or the element
// of a vector. Reading and writing go back to the class itself.
template <>
struct Codec<Variant> {
    static std::string signature() { return "v"; }
    static void write(sd_bus_message* m, const Variant& value) { value.write_to(m); }
    static void read(sd_bus_message* m, Variant& value) { value = Variant::read_from(m); }
    static Node to_node(const Variant& value) {
        // Held by pointer because a Node cannot contain a Variant, which contains a Node. It is
        // const and shared, so copies of the node refer to the same nested variant.
        return Node{std::make_shared<const Variant>(value)};
    }
    static bool from_node(const Node& node, Variant& value) {
        const auto* held = std::get_if<std::shared_ptr<const Variant>>(&node.data);
        // A Node built by hand may hold a null pointer, which is treated as not being a variant.
        if (held == nullptr || *held == nullptr) return false;
        value = **held;
        return true;
    }
};

// Defined down here because it needs Codec<Variant>, which must be specialized before its first
// use. Nesting a variant of type "i" gives one of type "v" whose node points to a copy of it.
inline Variant Variant::nesting(const Variant& inner) {
    return Variant("v", Codec<Variant>::to_node(inner));
}

}  // namespace gustwick::platform::dbus
