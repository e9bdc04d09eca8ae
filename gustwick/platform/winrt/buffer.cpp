/*
 * Copies bytes out of and into WinRT buffers through IBufferByteAccess, which exposes the memory
 * behind an IBuffer.
 */
#include "gustwick/platform/winrt/buffer.h"

#include <cstring>

#include "gustwick/platform/winrt/com.h"

namespace gustwick::platform::winrt {

// A null, empty or unreadable buffer gives an empty vector, so the result does not tell failure
// from no data.
std::vector<std::uint8_t> buffer_bytes(IBuffer* buffer) {
    if (!buffer) return {};
    UINT32 length = 0;
    if (FAILED(buffer->get_Length(&length)) || length == 0) return {};
    const auto access = ComRef<IBuffer>::share(buffer).as<IBufferByteAccess>();
    BYTE* data = nullptr;
    if (!access || FAILED(access->Buffer(&data)) || !data) return {};
    return {data, data + length};
}

HRESULT fill_buffer(IBuffer* buffer, ByteView bytes) {
    if (!buffer) return E_POINTER;
    UINT32 capacity = 0;
    if (const HRESULT result = buffer->get_Capacity(&capacity); FAILED(result)) return result;
    if (bytes.size() > capacity) return E_INVALIDARG;
    const auto access = ComRef<IBuffer>::share(buffer).as<IBufferByteAccess>();
    if (!access) return E_NOINTERFACE;
    BYTE* data = nullptr;
    if (const HRESULT result = access->Buffer(&data); FAILED(result)) return result;
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    // The length is set last, once the bytes are in place; the capacity does not change.
    return buffer->put_Length(static_cast<UINT32>(bytes.size()));
}

}  // namespace gustwick::platform::winrt
