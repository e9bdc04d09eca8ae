// Windows.Storage.Streams.Buffer: bytes with a capacity and a length.
#include <cstring>
#include <vector>

#include "sim/winrt/buffer.h"

#include "sim/winrt/factories.h"
#include "sim/winrt/runtime.h"

namespace gustwick::sim::winrt {

// The storage gets its full size here, zero-filled, and no method below resizes it, so a pointer
// handed out by Buffer() stays valid as long as the object lives.
ByteBuffer::ByteBuffer(std::uint32_t capacity, ByteAccess access)
    : bytes_(capacity), access_(access) {}

HRESULT STDMETHODCALLTYPE ByteBuffer::QueryInterface(REFIID iid, void** object) {
    // With ByteAccess::none the object denies having IBufferByteAccess, so callers cannot reach
    // the bytes directly. Other interfaces, and a null out pointer, are left to the base class.
    if (object && access_ == ByteAccess::none && abi::same_guid(iid, abi::IBufferByteAccess::iid)) {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    return Object::QueryInterface(iid, object);
}
HRESULT STDMETHODCALLTYPE ByteBuffer::get_Capacity(UINT32* value) {
    if (!value) return E_POINTER;
    *value = static_cast<UINT32>(bytes_.size());
    return S_OK;
}
HRESULT STDMETHODCALLTYPE ByteBuffer::get_Length(UINT32* value) {
    if (!value) return E_POINTER;
    *value = length_;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE ByteBuffer::put_Length(UINT32 value) {
    // The length may equal the capacity but not exceed it: with capacity 8, 8 is accepted, while 9
    // is refused and the old length stays.
    if (value > bytes_.size()) return E_INVALIDARG;
    length_ = value;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE ByteBuffer::Buffer(BYTE** value) {
    if (!value) return E_POINTER;
    *value = bytes_.data();
    return S_OK;
}

namespace {

class BufferFactory final : public Object<ActivationFactory, abi::IBufferFactory> {
public:
    explicit BufferFactory(Runtime& runtime) : runtime_(runtime) {}
    HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Create(UINT32 capacity, abi::IBuffer** value) override {
        if (!value) return E_POINTER;
        *value = nullptr;
        const Decision decision = runtime_.decide("Create");
        // A failure decision without an HRESULT does not stop the call; the buffer is created as
        // usual.
        if (decision.outcome == Decision::Outcome::fail && decision.failure.hresult) {
            return *decision.failure.hresult;
        }
        make<ByteBuffer>(capacity).copy_to(value);
        return S_OK;
    }

private:
    Runtime& runtime_;
};

}  // namespace

Ref<ActivationFactory> make_buffer_factory(Runtime& runtime) {
    return make<BufferFactory>(runtime);
}

Ref<abi::IBuffer> make_buffer(const std::vector<std::uint8_t>& bytes) {
    auto buffer = make<ByteBuffer>(static_cast<std::uint32_t>(bytes.size()));
    BYTE* data = nullptr;
    buffer->Buffer(&data);
    // An empty vector may give a null pointer, which memcpy must not receive even for zero bytes.
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    buffer->put_Length(static_cast<UINT32>(bytes.size()));
    return Ref<abi::IBuffer>::share(buffer.get());
}

// Copies the bytes in use, not the capacity: a buffer of capacity 20 and length 3 gives 3 bytes.
// Any failure on the way gives an empty vector, which callers cannot tell from an empty buffer.
std::vector<std::uint8_t> bytes_of(abi::IBuffer* buffer) {
    if (!buffer) return {};
    UINT32 length = 0;
    if (FAILED(buffer->get_Length(&length))) return {};
    abi::IBufferByteAccess* access = nullptr;
    if (FAILED(buffer->QueryInterface(abi::IBufferByteAccess::iid,
                                      reinterpret_cast<void**>(&access))) ||
        !access) {
        return {};
    }
    BYTE* data = nullptr;
    const HRESULT result = access->Buffer(&data);
    // The caller's own reference keeps the bytes alive for the copy below.
    access->Release();
    if (FAILED(result) || !data) return {};
    return {data, data + length};
}

}  // namespace gustwick::sim::winrt
