/*
 * Reads and writes variants whose type is known only at run time, by walking a signature and a
 * tree of Nodes side by side. Variant::read_from() takes the signature from the message and lets
 * read_node() build the tree; write_to() hands both to write_node(), which emits it again. Both
 * recurse into containers and leave the leaves to the Codec of the matching C++ type. A mismatch
 * between signature and tree, or between signature and message, ends in malformed(), which throws.
 */
#include "gustwick/platform/dbus/value.h"

#include <cerrno>

namespace gustwick::platform::dbus {
namespace detail {

void malformed(const char* what) {
    throw Error("org.freedesktop.DBus.Error.InvalidArgs", what);
}

// sd-bus returns a negative value when the next item has another type and 0 when there is no next
// item. Callers go on only with a positive result, so their output variables have been filled.
void read_present(int result) {
    if (result < 0) malformed("message body does not match the expected types");
    if (result == 0) malformed("message body ends early");
}

// Unlike the reading helpers, this keeps the errno, so a failed write is reported under the name
// that from_result() picks for it.
void write_checked(int result) {
    checked(result, "Writing a D-Bus message");
}

bool read_more(sd_bus_message* m) {
    // The 0 limits the question to the current container. Asking about the whole message would
    // keep an array loop running into whatever follows the array.
    const int at_end = sd_bus_message_at_end(m, 0);
    if (at_end < 0) malformed("message body does not match the expected types");
    return at_end == 0;
}

void exit_container(sd_bus_message* m) {
    // sd-bus refuses to leave a container that still has unread members, so this also catches a
    // reader that stopped too soon.
    if (sd_bus_message_exit_container(m) < 0) malformed("message container does not close");
}

}  // namespace detail

namespace {

// The length of the single complete type that starts `signature`.
std::size_t complete_type_length(std::string_view signature) {
    // An array code with no element type ends up here: "a" recurses with an empty rest.
    if (signature.empty()) detail::malformed("signature ends early");
    const char first = signature.front();
    // An array is its code plus one complete element type. For "a{sv}i" the rest "{sv}i" gives 4,
    // so the result is 5 and the "i" is left for the next call.
    if (first == SD_BUS_TYPE_ARRAY) return 1 + complete_type_length(signature.substr(1));
    if (first != SD_BUS_TYPE_STRUCT_BEGIN && first != SD_BUS_TYPE_DICT_ENTRY_BEGIN) return 1;
    // Counting the nesting finds the bracket that closes the first one. In "(i(ss))u" the depth
    // goes 1, 2, 1, 0 and reaches 0 at index 6, which gives a length of 7.
    int depth = 0;
    for (std::size_t i = 0; i < signature.size(); ++i) {
        const char c = signature[i];
        if (c == SD_BUS_TYPE_STRUCT_BEGIN || c == SD_BUS_TYPE_DICT_ENTRY_BEGIN) ++depth;
        if (c == SD_BUS_TYPE_STRUCT_END || c == SD_BUS_TYPE_DICT_ENTRY_END) {
            if (--depth == 0) return i + 1;
        }
    }
    detail::malformed("signature has an unclosed container");
}

// The complete types of a struct's or dict entry's contents.
std::vector<std::string_view> member_types(std::string_view contents) {
    // The views point into the text behind `contents`, which must outlive them. For "sa{sv}u" they
    // are "s", "a{sv}" and "u".
    std::vector<std::string_view> types;
    while (!contents.empty()) {
        const std::size_t length = complete_type_length(contents);
        types.push_back(contents.substr(0, length));
        contents.remove_prefix(length);
    }
    return types;
}

template <typename T>
Node read_basic(sd_bus_message* m) {
    T value{};
    Codec<T>::read(m, value);
    // T decides which alternative of Node::data is filled, and write_basic() later looks for that
    // same one.
    return Node{value};
}

// `type` must be exactly one complete type and not empty. read_from() checks this for the
// outermost type, and the recursive calls pass on an element or member cut from it.
Node read_node(sd_bus_message* m, std::string_view type) {
    switch (type.front()) {
        case SD_BUS_TYPE_BOOLEAN:
            return read_basic<bool>(m);
        case SD_BUS_TYPE_BYTE:
            return read_basic<std::uint8_t>(m);
        case SD_BUS_TYPE_INT16:
            return read_basic<std::int16_t>(m);
        case SD_BUS_TYPE_UINT16:
            return read_basic<std::uint16_t>(m);
        case SD_BUS_TYPE_INT32:
            return read_basic<std::int32_t>(m);
        case SD_BUS_TYPE_UINT32:
            return read_basic<std::uint32_t>(m);
        case SD_BUS_TYPE_INT64:
            return read_basic<std::int64_t>(m);
        case SD_BUS_TYPE_UINT64:
            return read_basic<std::uint64_t>(m);
        case SD_BUS_TYPE_DOUBLE:
            return read_basic<double>(m);
        case SD_BUS_TYPE_STRING:
            return read_basic<std::string>(m);
        case SD_BUS_TYPE_OBJECT_PATH: {
            ObjectPath path;
            Codec<ObjectPath>::read(m, path);
            // Paths and signatures are stored as plain strings; the signature beside the node is
            // what tells them from "s".
            return Node{std::string(std::move(path))};
        }
        case SD_BUS_TYPE_SIGNATURE: {
            Signature signature;
            Codec<Signature>::read(m, signature);
            return Node{std::string(std::move(signature))};
        }
        case SD_BUS_TYPE_VARIANT:
            return Node{std::make_shared<const Variant>(Variant::read_from(m))};
        case SD_BUS_TYPE_ARRAY: {
            // sd-bus wants a terminated string, and a view into a longer signature is not one: the
            // "s" of the "as" in "(asi)" would run on into "i)".
            const std::string element(type.substr(1));
            Node::Children children;
            // Byte arrays are fetched with one sd-bus call, then spread into a Node per byte so
            // that they have the same shape as other arrays.
            if (element == "y") {
                std::vector<std::uint8_t> bytes;
                Codec<std::vector<std::uint8_t>>::read(m, bytes);
                children.reserve(bytes.size());
                for (std::uint8_t byte : bytes) children.push_back(Node{byte});
                return Node{std::move(children)};
            }
            detail::read_present(
                sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, element.c_str()));
            while (detail::read_more(m)) children.push_back(read_node(m, element));
            detail::exit_container(m);
            return Node{std::move(children)};
        }
        case SD_BUS_TYPE_STRUCT_BEGIN:
        case SD_BUS_TYPE_DICT_ENTRY_BEGIN: {
            const bool entry = type.front() == SD_BUS_TYPE_DICT_ENTRY_BEGIN;
            // Drops the brackets: "(ii)" has size 4, so substr(1, 2) leaves "ii".
            const std::string contents(type.substr(1, type.size() - 2));
            // Containers are entered by the codes SD_BUS_TYPE_STRUCT and SD_BUS_TYPE_DICT_ENTRY,
            // which differ from the opening brackets that a signature uses.
            detail::read_present(sd_bus_message_enter_container(
                m, entry ? SD_BUS_TYPE_DICT_ENTRY : SD_BUS_TYPE_STRUCT, contents.c_str()));
            Node::Children children;
            for (std::string_view member : member_types(contents)) {
                children.push_back(read_node(m, member));
            }
            detail::exit_container(m);
            return Node{std::move(children)};
        }
        default:
            // A descriptor ("h") is among the types refused here.
            detail::malformed("unsupported D-Bus type in a variant");
    }
}

template <typename T>
void write_basic(sd_bus_message* m, const Node& node) {
    T value{};
    // The match is exact, with no numeric conversion: a node holding an int32 is refused for the
    // type "u".
    if (!Codec<T>::from_node(node, value))
        detail::malformed("variant value does not match its type");
    Codec<T>::write(m, value);
}

// The counterpart of read_node(), with the same demand on `type`. When it throws inside a
// container, the message is left half written with that container still open.
void write_node(sd_bus_message* m, std::string_view type, const Node& node) {
    switch (type.front()) {
        case SD_BUS_TYPE_BOOLEAN:
            return write_basic<bool>(m, node);
        case SD_BUS_TYPE_BYTE:
            return write_basic<std::uint8_t>(m, node);
        case SD_BUS_TYPE_INT16:
            return write_basic<std::int16_t>(m, node);
        case SD_BUS_TYPE_UINT16:
            return write_basic<std::uint16_t>(m, node);
        case SD_BUS_TYPE_INT32:
            return write_basic<std::int32_t>(m, node);
        case SD_BUS_TYPE_UINT32:
            return write_basic<std::uint32_t>(m, node);
        case SD_BUS_TYPE_INT64:
            return write_basic<std::int64_t>(m, node);
        case SD_BUS_TYPE_UINT64:
            return write_basic<std::uint64_t>(m, node);
        case SD_BUS_TYPE_DOUBLE:
            return write_basic<double>(m, node);
        case SD_BUS_TYPE_STRING:
            return write_basic<std::string>(m, node);
        case SD_BUS_TYPE_OBJECT_PATH:
            return write_basic<ObjectPath>(m, node);
        case SD_BUS_TYPE_SIGNATURE:
            return write_basic<Signature>(m, node);
        case SD_BUS_TYPE_VARIANT:
            // The nested variant brings its own signature, so Variant::write_to() takes over from
            // here.
            return write_basic<Variant>(m, node);
        default:
            break;
    }
    const auto* children = std::get_if<Node::Children>(&node.data);
    if (children == nullptr) detail::malformed("variant value does not match its type");
    if (type.front() == SD_BUS_TYPE_ARRAY) {
        const std::string element(type.substr(1));
        // The element type is given on opening, so an array without children still has its full
        // type on the wire.
        detail::write_checked(sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, element.c_str()));
        for (const Node& child : *children) write_node(m, element, child);
        detail::write_checked(sd_bus_message_close_container(m));
        return;
    }
    if (type.front() != SD_BUS_TYPE_STRUCT_BEGIN && type.front() != SD_BUS_TYPE_DICT_ENTRY_BEGIN) {
        detail::malformed("unsupported D-Bus type in a variant");
    }
    const bool entry = type.front() == SD_BUS_TYPE_DICT_ENTRY_BEGIN;
    const std::string contents(type.substr(1, type.size() - 2));
    const std::vector<std::string_view> members = member_types(contents);
    // Members and children are paired by index below, so their counts must agree. "(is)" with
    // three children is refused before the container is opened.
    if (members.size() != children->size())
        detail::malformed("variant value does not match its type");
    detail::write_checked(sd_bus_message_open_container(
        m, entry ? SD_BUS_TYPE_DICT_ENTRY : SD_BUS_TYPE_STRUCT, contents.c_str()));
    for (std::size_t i = 0; i < members.size(); ++i) write_node(m, members[i], (*children)[i]);
    detail::write_checked(sd_bus_message_close_container(m));
}

// Declared ahead because same_node() and same_children() call each other.
bool same_node(const Node& a, const Node& b);

bool same_children(const Node::Children& a, const Node::Children& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_node(a[i], b[i])) return false;
    }
    return true;
}

bool same_node(const Node& a, const Node& b) {
    // Once the alternatives are known to be equal, the std::get calls below cannot throw.
    if (a.data.index() != b.data.index()) return false;
    if (const auto* left = std::get_if<Node::Children>(&a.data)) {
        return same_children(*left, std::get<Node::Children>(b.data));
    }
    if (const auto* left = std::get_if<std::shared_ptr<const Variant>>(&a.data)) {
        const auto& right = std::get<std::shared_ptr<const Variant>>(b.data);
        // With a null on either side there is nothing to dereference, and only two nulls count as
        // equal.
        if (*left == nullptr || right == nullptr) return *left == right;
        return **left == *right;
    }
    // Only scalars and strings get here. Doubles follow the language's ==, so a NaN does not equal
    // itself.
    return a.data == b.data;
}

}  // namespace

Variant Variant::read_from(sd_bus_message* m) {
    char type = 0;
    const char* contents = nullptr;
    // Peeking gives the type inside the variant without moving the read position, and entering the
    // container below needs that type.
    detail::read_present(sd_bus_message_peek_type(m, &type, &contents));
    if (type != SD_BUS_TYPE_VARIANT || contents == nullptr || *contents == '\0') {
        detail::malformed("expected a variant");
    }
    std::string signature(contents);
    // A variant holds one complete type. "ii" has a first type of length 1 but a size of 2, so it
    // is refused.
    if (complete_type_length(signature) != signature.size()) {
        detail::malformed("variant holds more than one value");
    }
    detail::read_present(sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, contents));
    Node node = read_node(m, signature);
    detail::exit_container(m);
    return Variant(std::move(signature), std::move(node));
}

void Variant::write_to(sd_bus_message* m) const {
    // An empty signature names no type, and write_node() would have no first character to look at.
    if (empty()) detail::malformed("an empty variant cannot be sent");
    detail::write_checked(
        sd_bus_message_open_container(m, SD_BUS_TYPE_VARIANT, signature_.c_str()));
    write_node(m, signature_, node_);
    detail::write_checked(sd_bus_message_close_container(m));
}

bool operator==(const Node& a, const Node& b) {
    return same_node(a, b);
}

bool operator==(const Variant& a, const Variant& b) {
    // The signatures must be compared as well, since the text "/a" gives equal nodes for a string
    // and an object path.
    return a.signature_ == b.signature_ && same_node(a.node_, b.node_);
}

}  // namespace gustwick::platform::dbus
